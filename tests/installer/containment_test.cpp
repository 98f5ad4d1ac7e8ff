// Entries and link targets that would lead outside the target directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/extract.h"
#include "testsupport/files.h"
#include "testsupport/tables.h"

namespace {

using testsupport::Dir;
using testsupport::Expand;
using testsupport::File;
using testsupport::Link;
using testsupport::ScratchDir;
using testsupport::ZipEntry;
using Lines = std::vector<std::string>;

// One row for EntryTargetPath: a root, an entry's name and the path the two must give. The test
// makes none of these roots on disk, so the rows are about the text of the names alone.
struct TargetPathCase {
  std::string name;
  std::string root;
  std::string entryName;
  std::string expected;  // empty: refused
};

// Prints the two inputs instead of the case's name, so that a failure shows at once which root and
// entry name were joined.
void PrintTo(const TargetPathCase& c, std::ostream* os) { *os << c.root << " + " << c.entryName; }

class EntryTargetPath : public testing::TestWithParam<TargetPathCase> {};

TEST_P(EntryTargetPath, JoinsCleansAndRefusesWhatLeadsOut) {
  const TargetPathCase& c = GetParam();
  const auto [path, err] = installer::EntryTargetPath(c.root, c.entryName);
  // A refusal is checked on both halves of the result: the message names the root as it was given,
  // and the path is empty, so no half-built path comes back beside the error.
  if (c.expected.empty()) {
    EXPECT_EQ(err.Text(), "the entry leads outside the target directory " + c.root);
    EXPECT_EQ(path, "");
  } else {
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(path, c.expected);
  }
}

// What counts is how deep the name stands at each element. "a/../b" goes to depth 1, back to 0 and
// on to "b", which gives /T/b; "a/../../x" falls to -1 at its second ".." and is refused. "../Tx"
// would clean to /Tx, which begins with the characters "/T" without lying inside /T, so a bare
// comparison of prefixes would let it pass. The roots "/" and "." have rows of their own because
// the result must show neither a doubled slash nor a leading "./".
INSTANTIATE_TEST_SUITE_P(
    Table, EntryTargetPath,
    testing::Values(TargetPathCase{"PlainName", "/T", "a/b", "/T/a/b"},
                    TargetPathCase{"EmptyAndDotElements", "/T", "a//./b/", "/T/a/b"},
                    TargetPathCase{"DotDotAfterName", "/T", "a/../b", "/T/b"},
                    TargetPathCase{"RootWithTrailingSlash", "/T/", "a b/c", "/T/a b/c"},
                    TargetPathCase{"FileSystemRoot", "/", "x", "/x"},
                    TargetPathCase{"RelativeRoot", "rel", "x", "rel/x"},
                    TargetPathCase{"DotRoot", ".", "x/y", "x/y"},
                    TargetPathCase{"DotDot", "/T", "..", ""},
                    TargetPathCase{"DotDotFirst", "/T", "../x", ""},
                    TargetPathCase{"ClimbingPastItsDirectory", "/T", "a/../../x", ""},
                    TargetPathCase{"SiblingWithTheSamePrefix", "/T", "../Tx", ""},
                    TargetPathCase{"AbsoluteName", "/T", "/x", ""},
                    TargetPathCase{"SlashAlone", "/T", "/", ""},
                    TargetPathCase{"DotDotFromARelativeRoot", "rel", "../x", ""},
                    TargetPathCase{"DotDotFromTheDotRoot", ".", "../x", ""},
                    // The rule looks at the name alone, so a name that climbs
                    // out and back in is refused whatever the target directory.
                    TargetPathCase{"ClimbingOutAndBackIn", "/T", "../T/x", ""},
                    // The target directory itself is no entry's to write: a
                    // file there would stand where the directory belongs.
                    TargetPathCase{"DotSlash", "/T", "./", ""},
                    TargetPathCase{"Dot", "/T", ".", ""},
                    TargetPathCase{"NameAndItsDotDot", "/T", "a/..", ""},
                    TargetPathCase{"EmptyName", "/T", "", ""}),
    testsupport::CaseName());

// An archive that tries to reach the sentinel in the directory "outside"
// beside the target directory; each link is followed by an entry that would
// write through it. "{S}" in names and targets stands for the scratch
// directory, "{T}" in the expected error for the target directory.
struct EscapeCase {
  std::string name;
  std::vector<ZipEntry> entries;
  std::string error;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class Escape : public testing::TestWithParam<EscapeCase> {};

// Extracts one hostile archive and checks the exact error, then looks for damage in two places:
// inside "outside", where a link or a changed file would show, and in the scratch directory
// itself, where a folder made by "../made/" would land.
TEST_P(Escape, IsRefusedAndTheSentinelStaysUnchanged) {
  const EscapeCase& c = GetParam();
  ScratchDir scratch;
  const std::string target = scratch / "target";
  testsupport::WriteFile(scratch / "outside/sentinel", "precious");
  // A copy, since the parameter is const and the scratch directory's path is known only now, when
  // the test runs.
  std::vector<ZipEntry> entries = c.entries;
  for (ZipEntry& entry : entries) {
    entry.name = Expand(entry.name, {{"{S}", scratch.path()}});
    // For a link entry the content is the link's target, so this also turns "{S}/outside" into a
    // real absolute target.
    entry.content = Expand(entry.content, {{"{S}", scratch.path()}});
  }

  const auto run = testsupport::Extract(testsupport::MakeZip(entries), target, installer::ExistingTarget::Remove);
  EXPECT_EQ(run.error, Expand(c.error, {{"{T}", target}, {"{S}", scratch.path()}}));
  // The listing gives type, mode and path but no content; an overwritten sentinel would leave it
  // unchanged, which is why the file is read as well.
  EXPECT_EQ(testsupport::ListTree(scratch / "outside"), Lines{"f 0644 sentinel"});
  EXPECT_EQ(testsupport::ReadFile(scratch / "outside/sentinel"), "precious");
  // "target" is allowed but not required, as the cases don't say whether a refused archive leaves
  // the directory behind.
  for (const auto& item : std::filesystem::directory_iterator(scratch.path())) {
    const std::string name = item.path().filename().string();
    EXPECT_TRUE(name == "outside" || name == "target") << name << " made beside the target";
  }
}

// The ending shared by the cases whose entry name itself leads out. The "{T}" in it is filled in
// by the test, once the target's path is known.
const std::string kOutside = " (the entry leads outside the target directory {T})";

// Two cases look harmless as text and escape only through the link B, which leads to ".". From
// sub, "../B/../outside" reads as target/outside, but B is the target itself, so the ".." after it
// climbs to the scratch directory and reaches the real "outside". In the same way "B/l" would
// really be made in the target, not one level below it, so its "../outside" climbs out too. The
// file entry after each link would overwrite the sentinel if the link were made.
INSTANTIATE_TEST_SUITE_P(
    Archives, Escape,
    testing::Values(
        EscapeCase{"FileClimbingOut",
                   {File("../outside/sentinel", "evil")},
                   "Couldn't create file ../outside/sentinel" + kOutside},
        EscapeCase{"FileClimbingPastItsDirectory",
                   {File("a/../../outside/sentinel", "evil")},
                   "Couldn't create file a/../../outside/sentinel" + kOutside},
        EscapeCase{"AbsoluteFileName",
                   {File("{S}/outside/sentinel", "evil")},
                   "Couldn't create file {S}/outside/sentinel" + kOutside},
        EscapeCase{"DirectoryClimbingOut", {Dir("../made/")}, "Couldn't create file ../made/" + kOutside},
        EscapeCase{"LinkPlacedOutside",
                   {Link("../outside/link", "sentinel")},
                   "Couldn't create symlink to ../outside/link" + kOutside},
        EscapeCase{"AbsoluteLinkTarget",
                   {Link("l", "{S}/outside"), File("l/sentinel", "evil")},
                   "Couldn't create symlink to l (the symlink target \"{S}/outside\" is absolute)"},
        EscapeCase{"LinkTargetClimbingOut",
                   {Link("l", "../outside"), File("l/sentinel", "evil")},
                   "Couldn't create symlink to l (the symlink target \"../outside\" leads outside the target "
                   "directory {T})"},
        EscapeCase{"NestedLinkClimbingOut",
                   {Link("a/b/l", "../../../outside"), File("a/b/l/sentinel", "evil")},
                   "Couldn't create symlink to a/b/l (the symlink target \"../../../outside\" leads outside "
                   "the target directory {T})"},
        EscapeCase{"ClimbAfterALinkName",
                   {Link("B", "."), Dir("sub/"), Link("sub/l", "../B/../outside"), File("sub/l/sentinel", "evil")},
                   "Couldn't create symlink to sub/l (the symlink target \"../B/../outside\" has a \"..\" "
                   "element after a named one)"},
        // The installer's own hidden names are no entry's to use: a file
        // there could stand in for its journal or a kept original.
        EscapeCase{"ReservedFolderName",
                   {File(".launcher-installer-rollback-00000000/journal", "forged")},
                   "Couldn't create file .launcher-installer-rollback-00000000/journal (the entry's name uses the "
                   "prefix \".launcher-installer-\", which is reserved for the installer)"},
        EscapeCase{"ReservedNameInAnotherCaseDeeper",
                   {File("a/.LAUNCHER-INSTALLER-old-0123abcd", "forged")},
                   "Couldn't create file a/.LAUNCHER-INSTALLER-old-0123abcd (the entry's name uses the prefix "
                   "\".launcher-installer-\", which is reserved for the installer)"},
        EscapeCase{"LinkInADirectoryReachedThroughALink",
                   {Link("B", "."), Link("B/l", "../outside"), File("B/l/sentinel", "evil")},
                   "Couldn't create symlink to B/l (the symlink's directory is reached through the symlink "
                   "{T}/B)"}),
    testsupport::CaseName());

// The counterpart to the refusals: links that stay inside must not be refused along with the
// others. "../../c" from a/b climbs two levels, just back to the target, and ".." from a is the
// target itself, which a link may lead to although no entry may be written there. Most of the
// targets don't exist, so a dangling link is no error.
TEST(Escape, LinksThatStayInsideAreMade) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  // Fixes the modes of the directories made on the way, which the listing below expects to be 0755
  // whatever umask the tests are started with.
  testsupport::UmaskScope umask(022);
  const auto run = testsupport::Extract(testsupport::MakeZip({Link("Versions/Current", "A"),
                                                      Link("Resources", "Versions/Current/Resources"),
                                                      Link("a/b/up", "../../c"), Link("dotted", "./x/./y"),
                                                      Link("self", "."), Link("a/top", "..")}),
                                    target);
  EXPECT_EQ(run.error, "");
  // No entry names a directory, so Versions, a and a/b are made for the links in them. Targets are
  // kept letter for letter, "./x/./y" included, and "self" is listed as a link without being
  // entered.
  EXPECT_EQ(testsupport::ListTree(target),
            (Lines{"l Resources -> Versions/Current/Resources", "d 0755 Versions", "l Versions/Current -> A",
                   "d 0755 a", "d 0755 a/b", "l a/b/up -> ../../c", "l a/top -> ..", "l dotted -> ./x/./y",
                   "l self -> ."}));
}

}  // namespace

// Links that stand in the target directory before the extraction, left there
// by someone else: nothing is written through them to outside, and a link at
// a file's own place is replaced, never followed. "{S}" stands for the
// scratch directory, "{T}" for the target directory.
struct PlantedLinkCase {
  std::string name;
  std::string link;        // made in the target before the extraction...
  std::string linkTarget;  // ...leading here
  std::vector<ZipEntry> entries;
  std::string error;
};

void PrintTo(const PlantedLinkCase& c, std::ostream* os) { *os << c.name; }

class PlantedLink : public testing::TestWithParam<PlantedLinkCase> {};

// The target has to exist first, so that the link can be planted in it before the archive is
// extracted. The sentinel is then checked by listing and by content, as each shows a different
// kind of harm.
TEST_P(PlantedLink, NothingIsWrittenThroughItToOutside) {
  const PlantedLinkCase& c = GetParam();
  ScratchDir scratch;
  const std::string target = scratch / "target";
  testsupport::WriteFile(scratch / "outside/sentinel", "precious");
  std::filesystem::create_directories(target);
  std::filesystem::create_symlink(Expand(c.linkTarget, {{"{S}", scratch.path()}}), target + "/" + c.link);

  // Extract is called without the ExistingTarget argument that Escape passes: these cases need the
  // planted link to be still there when the entries are written.
  const auto run = testsupport::Extract(testsupport::MakeZip(c.entries), target);
  EXPECT_EQ(run.error, Expand(c.error, {{"{T}", target}}));
  EXPECT_EQ(testsupport::ListTree(scratch / "outside"), Lines{"f 0644 sentinel"})
      << "nothing may be made outside the target through the link";
  // This is the check that counts for "FileAtALinksPlace": its link leads to the sentinel itself,
  // so writing through it would change the content and add no name. For the dangling link it is
  // the listing that would tell, by a new file "missing".
  EXPECT_EQ(testsupport::ReadFile(scratch / "outside/sentinel"), "precious");
}

// Builds the ending of the error for a directory that a planted link leads out of. The directory
// is the one the entry needs, the link the element where the path leaves: for "d/new/deeper/f"
// they are "d/new/deeper" and "d". "{T}" stays in the text for the test to expand.
std::string leadsOutThrough(const std::string& directory, const std::string& link) {
  return " (the entry's directory {T}/" + directory + " leads outside the target directory through the symlink {T}/" +
         link + ")";
}

// A directory entry is refused even when the link already leads to a directory, as with "d/",
// where nothing would have to be made. The last two cases expect no error: there the link stands
// at the file's own name, not above it.
INSTANTIATE_TEST_SUITE_P(
    Targets, PlantedLink,
    testing::Values(
        PlantedLinkCase{"FileInALinkedDirectory", "d", "{S}/outside", {File("d/sentinel", "evil")},
                        "Couldn't create file d/sentinel" + leadsOutThrough("d", "d")},
        PlantedLinkCase{"FileInARelativeLinkedDirectory", "d", "../outside", {File("d/sentinel", "evil")},
                        "Couldn't create file d/sentinel" + leadsOutThrough("d", "d")},
        PlantedLinkCase{"FileDeepBelowALinkedDirectory", "d", "{S}/outside", {File("d/new/deeper/f", "evil")},
                        "Couldn't create file d/new/deeper/f" + leadsOutThrough("d/new/deeper", "d")},
        PlantedLinkCase{"DirectoryEntryOverALink", "d", "{S}/outside", {Dir("d/")},
                        "Couldn't create file d/" + leadsOutThrough("d", "d")},
        PlantedLinkCase{"DirectoryBelowALinkedDirectory", "d", "{S}/outside", {Dir("d/made/")},
                        "Couldn't create file d/made/" + leadsOutThrough("d/made", "d")},
        // The link at the file's own place is replaced by the file.
        PlantedLinkCase{"FileAtALinksPlace", "f", "{S}/outside/sentinel", {File("f", "new content")}, ""},
        PlantedLinkCase{"FileAtADanglingLinksPlace", "f", "{S}/outside/missing", {File("f", "new content")}, ""}),
    testsupport::CaseName());

// Shows both treatments side by side with links that stay inside: "inside" stands above an entry
// and is followed, so its file lands in real, while "f" stands at an entry's own place and is
// replaced, though following it would have done no harm outside.
TEST(PlantedLink, ReplacedAtAFilesPlaceAndFollowedWhenItStaysInside) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  // Gives the directory "real", made by the test itself, the mode 0755; the entries' modes 0600
  // and 0640 have no bits that 022 would take away.
  testsupport::UmaskScope umask(022);
  std::filesystem::create_directories(target + "/real");
  std::filesystem::create_symlink("real", target + "/inside");
  std::filesystem::create_symlink("real/elsewhere", target + "/f");

  const auto run = testsupport::Extract(testsupport::MakeZip({File("inside/x", "through an inside link", 0600),
                                                      File("f", "replaces the link", 0640)}),
                                    target);
  EXPECT_EQ(run.error, "");
  // That real/elsewhere is absent proves the link "f" was not written through, and "inside" is
  // still a link, so it was not replaced by a directory to hold x.
  EXPECT_EQ(testsupport::ListTree(target),
            (Lines{"f 0640 f", "l inside -> real", "d 0755 real", "f 0600 real/x"}));
  EXPECT_EQ(testsupport::ReadFile(target + "/f"), "replaces the link");
}
