// One table of archives, each run through the build-time payload check and
// through the installer: on containment the two must agree. An archive that
// leads out is refused by both, one that stays inside is written by the
// installer and passes the check, unless it breaks a form rule, which only
// the check applies.
#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/extract.h"
#include "testsupport/files.h"
#include "containment/containment.h"
#include "testsupport/tables.h"
#include "tools/entry_form.h"

namespace {

using testsupport::Dir;
using testsupport::File;
using testsupport::Link;
using testsupport::ScratchDir;
using testsupport::ZipEntry;

// One archive with the two verdicts expected on it. The verdicts are separate fields because their
// wording differs, and because a row may be refused by the check and still be written by the
// installer.
struct RuleCase {
  std::string name;
  // Order is part of the case. "B/l" is reached through a link just because the link "B" is listed
  // before it, and a file listed after a link to its folder is written through that link.
  std::vector<ZipEntry> entries;
  std::string installer;  // Install's error, "{T}" standing for the target directory; "" when it writes all
  std::string check;      // the check's error after "ARCHIVE: "; "" when the archive passes
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// The tables below all run through this one test; they differ in the group name and in which of
// the two error texts are empty.
class OneRule : public testing::TestWithParam<RuleCase> {};

// The check comes first and reads the archive from disk, then the installer unpacks the same bytes
// from memory. Whatever the verdict, the surroundings of the target are looked at afterwards: a
// right error message does not excuse a file written outside.
TEST_P(OneRule, GivesTheCheckAndTheInstallerOneVerdict) {
  const RuleCase& c = GetParam();
  ScratchDir scratch;
  // Built once and used for both halves, so that a difference in verdict cannot come from a
  // difference in the archive.
  const std::string image = testsupport::MakeZip(c.entries);
  const std::string archive = scratch / "archive.zip";
  testsupport::WriteFile(archive, image);
  // The check puts the archive's path before its message. A passing archive has an empty text
  // without that prefix, hence the condition.
  EXPECT_EQ(tools::CheckEntryForm(archive).Text(), c.check.empty() ? "" : archive + ": " + c.check);

  // Placed one level below the scratch folder, so that a name climbing out by one step lands in a
  // folder this test can inspect: "../outside/x" would arrive in "outside".
  const std::string target = scratch / "target";
  // Has to exist before the extraction, so that an escaping entry finds a real folder to write to.
  testsupport::WriteFile(scratch / "outside/sentinel", "precious");
  const auto run = testsupport::Extract(image, target);
  // The scratch path is different in each run, so the tables write "{T}" and the real target is
  // filled in here.
  EXPECT_EQ(run.error, testsupport::Expand(c.installer, {{"{T}", target}}));
  // The listing must be this single line. An entry that got out to "outside/x" would add a second
  // one, and a changed mode would alter the first.
  EXPECT_EQ(testsupport::ListTree(scratch / "outside"), std::vector<std::string>{"f 0644 sentinel"});
  // Catches what lands next to the target instead of in "outside": "a/../../x" would end up as "x"
  // in the scratch folder. The names are a list of what may be there, not of what must be, so a
  // refused archive that leaves no target folder passes as well.
  for (const auto& item : std::filesystem::directory_iterator(scratch.path())) {
    const std::string name = item.path().filename().string();
    EXPECT_TRUE(name == "outside" || name == "target" || name == "archive.zip") << name << " made beside the target";
  }
}

// The end of the installer's message for an entry refused because of its name. It starts with a
// blank because it is appended directly to the name.
const std::string kOutside = " (the entry leads outside the target directory {T})";

// Names are resolved from the top, link targets from the folder of the link. In "a/../../x" the
// first ".." cancels "a" and the second leaves the top. "a/up" with "../../outside" reaches the
// top with its first step and leaves with its second. "sub/l" shows why letters are not enough:
// "../B/../outside" reads as "outside" within the archive, but B is a link to the top, so the ".."
// after it climbs above the top. "B/l" is the same trap in the entry's name: the link would really
// stand in the top folder, where "../outside" leads out.
INSTANTIATE_TEST_SUITE_P(
    LeadingOut, OneRule,
    testing::Values(
        RuleCase{"DotDotName",
                 {File("../outside/x", "evil")},
                 "Couldn't create file ../outside/x" + kOutside,
                 "entry \"../outside/x\": the name leads out of the archive"},
        RuleCase{"NameClimbingPastItsDirectory",
                 {Dir("a/"), File("a/../../x", "evil")},
                 "Couldn't create file a/../../x" + kOutside,
                 "entry \"a/../../x\": the name leads out of the archive"},
        // Whatever the target directory is called: the rule looks at names only.
        RuleCase{"NameClimbingOutAndBackIn",
                 {File("../target/x", "evil")},
                 "Couldn't create file ../target/x" + kOutside,
                 "entry \"../target/x\": the name leads out of the archive"},
        RuleCase{"AbsoluteName",
                 {File("/tmp/x", "evil")},
                 "Couldn't create file /tmp/x" + kOutside,
                 "entry \"/tmp/x\": the name is absolute"},
        RuleCase{"NameOfTheTopDirectory",
                 {Dir("./")},
                 "Couldn't create file ./" + kOutside,
                 "entry \"./\": the name stands for the archive's top directory itself"},
        RuleCase{"NameCleaningToTheTopDirectory",
                 {Dir("a/"), File("a/..", "evil")},
                 "Couldn't create file a/.." + kOutside,
                 "entry \"a/..\": the name stands for the archive's top directory itself"},
        RuleCase{"AbsoluteLinkTarget",
                 {Link("l", "/etc")},
                 "Couldn't create symlink to l (the symlink target \"/etc\" is absolute)",
                 "entry \"l\": the symbolic link's target \"/etc\" is absolute"},
        RuleCase{"LinkTargetLeadingOut",
                 {Dir("a/"), Link("a/up", "../../outside")},
                 "Couldn't create symlink to a/up (the symlink target \"../../outside\" leads outside the target "
                 "directory {T})",
                 "entry \"a/up\": the symbolic link's target \"../../outside\" leads out of the archive"},
        // Inside by its letters, but refused by both: after a name, ".." climbs
        // from wherever that name leads if it is a link.
        RuleCase{"LinkClimbingAfterAName",
                 {Dir("a/"), File("a/f", "f"), Link("l", "a/../a/f")},
                 "Couldn't create symlink to l (the symlink target \"a/../a/f\" has a \"..\" element after a named "
                 "one)",
                 "entry \"l\": the symbolic link's target \"a/../a/f\" has a \"..\" element after a named one"},
        RuleCase{"LinkClimbingAfterALinkName",
                 {Link("B", "."), Dir("sub/"), Link("sub/l", "../B/../outside")},
                 "Couldn't create symlink to sub/l (the symlink target \"../B/../outside\" has a \"..\" element "
                 "after a named one)",
                 "entry \"sub/l\": the symbolic link's target \"../B/../outside\" has a \"..\" element after a "
                 "named one"},
        RuleCase{"LinkInADirectoryReachedThroughALink",
                 {Link("B", "."), Link("B/l", "../outside")},
                 "Couldn't create symlink to B/l (the symlink's directory is reached through the symlink {T}/B)",
                 "entry \"B/l\": the symbolic link's directory is reached through the symbolic link \"B\""}),
    testsupport::CaseName());

// The counterpart of the table above, guarding against rules that refuse too much. Climbs at the
// start of a target are fine while they stay within the link's depth: from "a/b" the target
// "../../c" reaches the top and then enters "c". A target need not exist yet, as with
// "F.framework/Resources", which is listed before the folders it leads to, or at all, as with
// "./x/./y".
INSTANTIATE_TEST_SUITE_P(
    StayingInside, OneRule,
    testing::Values(RuleCase{"FrameworkAliases",
                             {Dir("F.framework/"), Link("F.framework/Resources", "Versions/Current/Resources"),
                              Dir("F.framework/Versions/"), Link("F.framework/Versions/Current", "A"),
                              Dir("F.framework/Versions/A/"), Dir("F.framework/Versions/A/Resources/"),
                              File("F.framework/Versions/A/Resources/info", "behind two links")},
                             "",
                             ""},
                    RuleCase{"LinkToTheTopDirectory", {Dir("a/"), Link("a/top", "..")}, "", ""},
                    RuleCase{"LinkToItsOwnDirectory", {Link("self", ".")}, "", ""},
                    RuleCase{"LeadingClimbsThenNames",
                             {Dir("a/"), Dir("a/b/"), Dir("c/"), Link("a/b/up", "../../c")},
                             "",
                             ""},
                    RuleCase{"DotsInALinkTarget", {Link("dotted", "./x/./y")}, "", ""}),
    testsupport::CaseName());

// Form rules, which only the check applies: these archives stay inside, and
// the installer writes them.
INSTANTIATE_TEST_SUITE_P(
    FormOnly, OneRule,
    testing::Values(RuleCase{"DotElementInAName",
                             {Dir("a/"), File("a/./b", "b")},
                             "",
                             "entry \"a/./b\": the name has an empty or \".\" element"},
                    RuleCase{"NameClimbingInside",
                             {Dir("a/"), Dir("b/"), File("a/../b/f", "f")},
                             "",
                             "entry \"a/../b/f\": the name has a \"..\" element"},
                    RuleCase{"FileWrittenThroughALink",
                             {Dir("d/"), Link("l", "d"), File("l/f", "f")},
                             "",
                             "entry \"l/f\": listed before its directory \"l/\""},
                    RuleCase{"LinkLoop",
                             {Link("a", "b"), Link("b", "a")},
                             "",
                             "entry \"a\": the symbolic link's target \"b\" runs through a loop of symbolic links"}),
    testsupport::CaseName());

// Names the installer keeps for its own hidden files: both refuse them, the
// check at build time and the installer when it meets one.
INSTANTIATE_TEST_SUITE_P(
    Reserved, OneRule,
    testing::Values(RuleCase{"RollbackFolder",
                             {Dir(".launcher-installer-rollback-00000000/"),
                              File(".launcher-installer-rollback-00000000/journal", "forged")},
                             "Couldn't create file .launcher-installer-rollback-00000000/ (the entry's name uses the "
                             "prefix \".launcher-installer-\", which is reserved for the installer)",
                             "entry \".launcher-installer-rollback-00000000/\": the name has an element starting with "
                             "\".launcher-installer-\", which the installer keeps for its own files"},
                    RuleCase{"KeptCopyInAnotherCase",
                             {Dir("a/"), File("a/.Launcher-Installer-old-0123abcd", "forged")},
                             "Couldn't create file a/.Launcher-Installer-old-0123abcd (the entry's name uses the "
                             "prefix \".launcher-installer-\", which is reserved for the installer)",
                             "entry \"a/.Launcher-Installer-old-0123abcd\": the name has an element starting with "
                             "\".launcher-installer-\", which the installer keeps for its own files"}),
    testsupport::CaseName());

// The installer's reserved names: any element that starts with the hidden
// prefix, letters compared ignoring ASCII case.
struct ReservedCase {
  std::string name;
  // The full name as it stands in an archive, folders and trailing slash included, not a single
  // element.
  std::string entryName;
  bool reserved;
};

// PrintToString quotes and escapes, which keeps the row with the carriage return and the one with
// the empty name readable.
void PrintTo(const ReservedCase& c, std::ostream* os) { *os << testing::PrintToString(c.entryName); }

class ReservedElement : public testing::TestWithParam<ReservedCase> {};

// Asks the predicate directly, without building an archive, so that the edges of the prefix can be
// tried one by one. The archive rows above cover what a match leads to.
TEST_P(ReservedElement, IsAnyElementStartingWithThePrefix) {
  EXPECT_EQ(containment::HasReservedElement(GetParam().entryName), GetParam().reserved);
}

// The prefix has to start an element and be complete. Its bare text is enough, one character less
// is not, and with "x" in front it no longer matches. Empty elements do not hide it, so
// "a//.launcher-installer-x" is reserved. Case must be folded for letters alone: setting bit 0x20
// on any byte would turn a carriage return, 0x0D, into 0x2D, the hyphen, and reserve a name that
// is not the installer's.
INSTANTIATE_TEST_SUITE_P(
    Names, ReservedElement,
    testing::Values(ReservedCase{"ThePrefixAlone", ".launcher-installer-", true},
                    ReservedCase{"RollbackFolder", ".launcher-installer-rollback-0a1b2c3d", true},
                    ReservedCase{"OtherCase", ".Launcher-Installer-Rollback", true},
                    ReservedCase{"AllCapitals", ".LAUNCHER-INSTALLER-X", true},
                    ReservedCase{"InADirectory", "Contents/.launcher-installer-kept", true},
                    ReservedCase{"AsADirectory", ".launcher-installer-x/", true},
                    ReservedCase{"FirstOfSeveral", ".launcher-installer-x/a/b", true},
                    ReservedCase{"AfterEmptyElements", "a//.launcher-installer-x", true},
                    ReservedCase{"Absolute", "/.launcher-installer-x", true},
                    ReservedCase{"WithoutTheDot", "launcher-installer-x", false},
                    ReservedCase{"WithoutTheLastHyphen", ".launcher-installer", false},
                    ReservedCase{"InsideAnElement", "x.launcher-installer-y", false},
                    ReservedCase{"OtherHiddenName", ".launcher-installed-x", false},
                    // A carriage return is a hyphen without the bit that tells
                    // a capital letter; only letters fold.
                    ReservedCase{"CarriageReturnForHyphen", ".launcher\rinstaller-x", false},
                    ReservedCase{"Empty", "", false},
                    ReservedCase{"Plain", "Contents/MacOS/launcher", false}),
    testsupport::CaseName());

}  // namespace
