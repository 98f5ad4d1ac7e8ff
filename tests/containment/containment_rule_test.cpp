// One table of archives, each run through the build-time payload check and
// through the installer: on containment the two must agree. An archive that
// leads out is refused by both, one that stays inside is written by the
// installer and passes the check, unless it breaks a form rule, which only
// the check applies.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>

#include "testsupport/extract.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "containment/containment.h"
#include "testsupport/tables.h"
#include "tools/entry_form.h"

namespace {

using testsupport::Dir;
using testsupport::File;
using testsupport::Link;
using testsupport::ScratchDir;
using testsupport::ZipEntry;
using namespace std::string_literals;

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

// The check's error after "ARCHIVE: " (or "" when it passes), and Install's
// ("{T}" standing for the target directory; "" when it writes all); nothing
// is made beside the target, and the sentinel beside it stays.
void expectOneVerdict(const std::string& image, const std::string& installer, const std::string& check) {
  ScratchDir scratch;
  const std::string archive = scratch / "archive.zip";
  testsupport::WriteFile(archive, image);
  EXPECT_EQ(tools::CheckEntryForm(archive).Text(), check.empty() ? "" : archive + ": " + check);

  const std::string target = scratch / "target";
  testsupport::WriteFile(scratch / "outside/sentinel", "precious");
  const auto run = testsupport::Extract(image, target);
  EXPECT_EQ(run.error, testsupport::Expand(installer, {{"{T}", target}}));
  EXPECT_EQ(testsupport::ListTree(scratch / "outside"), std::vector<std::string>{"f 0644 sentinel"});
  for (const auto& item : std::filesystem::directory_iterator(scratch.path())) {
    const std::string name = item.path().filename().string();
    EXPECT_TRUE(name == "outside" || name == "target" || name == "archive.zip") << name << " made beside the target";
  }
}

TEST_P(OneRule, GivesTheCheckAndTheInstallerOneVerdict) {
  const RuleCase& c = GetParam();
  expectOneVerdict(testsupport::MakeZip(c.entries), c.installer, c.check);
}

// The end of the installer's message for an entry refused because of its name. It starts with a
// blank because it is appended directly to the name.
const std::string kOutside = " (the entry leads outside the target directory {T})";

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
        // The system reads a name only up to a NUL: "..<NUL>" is "..". A line
        // break would write a line of its own into the log.
        RuleCase{"NulAfterDotDot",
                 {Dir("..\0/"s), Dir("..\0/..\0/"s), Dir("..\0/..\0/outside/"s), File("..\0/..\0/outside/x"s, "evil")},
                 "Couldn't create file \"..\\x00/\" (the entry's name holds the control character 0x00)",
                 "entry 0 (\"..\\x00/\"): the installer's reader and libzip read its name differently "
                 "(\"..\\x00/\" and \".. /\")"},
        RuleCase{"LineBreakInAName",
                 {File("x\n2027-01-01 00:00:00 [main] [INFO]\x1b[0m Installation finished", "evil")},
                 "Couldn't create file \"x\\n2027-01-01 00:00:00 [main] [INFO]\\x1b[0m Installation finished\" (the "
                 "entry's name holds the control character 0x0A)",
                 "entry \"x\\n2027-01-01 00:00:00 [main] [INFO]\\x1b[0m Installation finished\": the name holds "
                 "the control character 0x0A"},
        RuleCase{"DeleteInAName",
                 {File("x\x7f", "evil")},
                 "Couldn't create file \"x\\x7f\" (the entry's name holds the control character 0x7F)",
                 "entry \"x\\x7f\": the name holds the control character 0x7F"},
        RuleCase{"NulInALinkTarget",
                 {Dir("a/"), Link("a/l", "..\0/../x"s)},
                 "Couldn't create symlink to a/l (the symlink target \"..\\x00/../x\" holds the control character "
                 "0x00)",
                 "entry \"a/l\": the symbolic link's target \"..\\x00/../x\" holds the control character 0x00"},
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

// One reading of every archive: forms that readers may read two ways. Each
// archive is one that some standard reader reads otherwise than the
// installer; the check and the installer refuse it alike.
struct ReadingCase {
  std::string name;
  std::string image;
  std::string installer;
  std::string check;
};

void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

class OneReading : public testing::TestWithParam<ReadingCase> {};

TEST_P(OneReading, GivesTheCheckAndTheInstallerOneVerdict) {
  const ReadingCase& c = GetParam();
  expectOneVerdict(c.image, c.installer, c.check);
}

std::string le16(std::uint16_t value) { return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)}; }
std::string le32(std::uint32_t value) { return le16(value & 0xFFFF) + le16(static_cast<std::uint16_t>(value >> 16)); }
std::string le64(std::uint64_t value) {
  return le32(static_cast<std::uint32_t>(value)) + le32(static_cast<std::uint32_t>(value >> 32));
}

constexpr std::size_t kEndRecordSize = 22;

// The archive without the named entry's central record: its local header and
// data stay where they were, listed by no record.
std::string withoutCentralRecord(std::string image, const std::string& name) {
  const std::size_t record = testsupport::CentralRecord(image, name);
  const std::size_t length = 46 + name.size();
  image.erase(record, length);
  const std::size_t end = image.size() - kEndRecordSize;
  for (const std::size_t count : {end + 8, end + 10}) {
    testsupport::Put16(image, count, static_cast<std::uint16_t>(static_cast<std::uint8_t>(image[count]) - 1));
  }
  testsupport::Put32(image, end + 12, testsupport::Get32(image, end + 12) - static_cast<std::uint32_t>(length));
  return image;
}

// The archive with a ZIP64 end record (carrying `extensible` bytes of
// extensible data) and its locator before the end record, whose count
// stands saturated for it.
std::string withZip64EndRecord(std::string image, const std::string& extensible = "") {
  const std::size_t end = image.size() - kEndRecordSize;
  const std::uint32_t directorySize = testsupport::Get32(image, end + 12);
  const std::uint32_t directoryOffset = testsupport::Get32(image, end + 16);
  const std::uint64_t count = static_cast<std::uint8_t>(image[end + 10]);
  const std::string record = le32(0x06064b50) + le64(44 + extensible.size()) + le16(0x031E) + le16(45) + le32(0) +
                             le32(0) + le64(count) + le64(count) + le64(directorySize) + le64(directoryOffset) +
                             extensible;
  const std::string locator = le32(0x07064b50) + le32(0) + le64(end) + le32(1);
  image.insert(end, record + locator);
  const std::size_t moved = image.size() - kEndRecordSize;
  testsupport::Put16(image, moved + 8, 0xFFFF);
  testsupport::Put16(image, moved + 10, 0xFFFF);
  return image;
}

// The directory an archive of its own would have: for a reader that takes it
// instead of the real one.
std::string directoryOf(const std::string& image) {
  const std::size_t end = image.size() - kEndRecordSize;
  return image.substr(testsupport::Get32(image, end + 16), testsupport::Get32(image, end + 12));
}

// "real" (the installer's) and, in the end record's comment, a second
// directory and end record that name the same data "evil": a reader that
// takes the first end record it finds from the front reads those.
std::string secondDirectoryInTheComment() {
  std::string image = testsupport::MakeZip({File("real", "content")});
  std::string fake = directoryOf(image);
  fake.replace(46, 4, "evil");
  const std::size_t fakeOffset = image.size();
  const std::string fakeEnd = le32(0x06054b50) + le16(0) + le16(0) + le16(1) + le16(1) +
                              le32(static_cast<std::uint32_t>(fake.size())) +
                              le32(static_cast<std::uint32_t>(fakeOffset)) + le16(0);
  const std::string comment = fake + fakeEnd + "padding";
  testsupport::Put16(image, image.size() - 2, static_cast<std::uint16_t>(comment.size()));
  return image + comment;
}

// "f", whose extra field gives the Unicode name (or comment) "evil" for its
// raw name "f".
std::string withUnicodeField(std::uint16_t id) {
  ZipEntry entry = File("f", "content");
  const auto crc = static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>("f"), 1));
  entry.extra = testsupport::ExtraBlock(id, std::string(1, '\1') + le32(crc) + "evil");
  return testsupport::MakeZip({entry});
}

// "f" with a data descriptor, one of whose bytes (counted from the
// descriptor's start) is changed.
std::string withDescriptorByte(std::size_t at) {
  ZipEntry entry = File("f", "content", 0644, testsupport::kStored);
  entry.dataDescriptor = true;
  std::string image = testsupport::MakeZip({entry});
  image[30 + 1 + 7 + at] ^= 1;
  return image;
}

INSTANTIATE_TEST_SUITE_P(
    TwoWays, OneReading,
    testing::Values(
        ReadingCase{"SecondDirectoryInTheComment", secondDirectoryInTheComment(),
                    "Error while reading zip file {T} (refused archive: it has a comment of 79 bytes)",
                    "the installer cannot read it (refused archive: it has a comment of 79 bytes)"},
        // Without a comment too: a reader that searches from the front of
        // the last 64 KiB takes the first signature it meets.
        ReadingCase{"EndRecordSignatureInAnEntrysData",
                    testsupport::MakeZip({File("f", "PK\x05\x06 inside the data", 0644, testsupport::kStored)}),
                    "Error while reading zip file {T} (refused archive: an end of central directory signature stands "
                    "at offset 31 too, where readers look for the end record)",
                    "the installer cannot read it (refused archive: an end of central directory signature stands at "
                    "offset 31 too, where readers look for the end record)"},
        ReadingCase{"ExtensibleDataHidingADirectory",
                    [] {
                      const std::string image = testsupport::MakeZip({File("real", "content")});
                      std::string fake = directoryOf(image);
                      fake.replace(46, 4, "evil");
                      return withZip64EndRecord(image, fake);
                    }(),
                    "Error while reading zip file {T} (refused archive: the ZIP64 end of central directory record "
                    "carries 50 bytes of extensible data)",
                    "the installer cannot read it (refused archive: the ZIP64 end of central directory record "
                    "carries 50 bytes of extensible data)"},
        ReadingCase{"Zip64EndRecordNotNeeded", withZip64EndRecord(testsupport::MakeZip({File("f", "content")})),
                    "Error while reading zip file {T} (refused archive: it has a ZIP64 end of central directory "
                    "record, but fewer than 65535 entries and no size or offset that 32 bits do not hold)",
                    "the installer cannot read it (refused archive: it has a ZIP64 end of central directory "
                    "record, but fewer than 65535 entries and no size or offset that 32 bits do not hold)"},
        ReadingCase{"Zip64FieldsNotNeeded", testsupport::MakeZip64("f", "content", 0644),
                    "Error while reading zip file {T} (refused archive: entry \"f\" has a ZIP64 extra field with a "
                    "value that 32 bits hold)",
                    "the installer cannot read it (refused archive: entry \"f\" has a ZIP64 extra field with a value "
                    "that 32 bits hold)"},
        // A reader that applies the ZIP64 field whatever the 32-bit size
        // says reads a size of 1 here.
        ReadingCase{"Zip64FieldBesideUnsaturatedSizes",
                    [] {
                      ZipEntry entry = File("f", "content");
                      entry.extra = testsupport::ExtraBlock(0x0001, le64(1));
                      return testsupport::MakeZip({entry});
                    }(),
                    "Error while reading zip file {T} (refused archive: entry \"f\" has a ZIP64 extra field, but no "
                    "field of its record is saturated)",
                    "the installer cannot read it (refused archive: entry \"f\" has a ZIP64 extra field, but no "
                    "field of its record is saturated)"},
        ReadingCase{"UnicodePathRenaming", withUnicodeField(0x7075),
                    "Error while reading zip file {T} (refused archive: entry \"f\" has a Unicode Path extra field "
                    "(0x7075), which renames it)",
                    "the installer cannot read it (refused archive: entry \"f\" has a Unicode Path extra field "
                    "(0x7075), which renames it)"},
        ReadingCase{"UnicodeComment", withUnicodeField(0x6375),
                    "Error while reading zip file {T} (refused archive: entry \"f\" has a Unicode Comment extra "
                    "field (0x6375), which gives it a comment)",
                    "the installer cannot read it (refused archive: entry \"f\" has a Unicode Comment extra field "
                    "(0x6375), which gives it a comment)"},
        // Local headers that no record lists: a reader that scans them
        // extracts "hidden" too.
        ReadingCase{"EntryHiddenBetweenEntries",
                    withoutCentralRecord(
                        testsupport::MakeZip({File("a", "a"), File("hidden", "evil"), File("b", "b")}), "hidden"),
                    "Couldn't open zipped file a (refused archive: the 42 bytes after the data of entry \"a\" "
                    "belong to no entry)",
                    "entry \"a\": the installer cannot read it (refused archive: the 42 bytes after the data of "
                    "entry \"a\" belong to no entry)"},
        ReadingCase{"EntryHiddenBeforeTheFirst",
                    withoutCentralRecord(testsupport::MakeZip({File("hidden", "evil"), File("a", "a")}), "hidden"),
                    "Error while reading zip file {T} (refused archive: 42 bytes before the first local header "
                    "belong to no entry)",
                    "the installer cannot read it (refused archive: 42 bytes before the first local header belong "
                    "to no entry)"},
        ReadingCase{"EntryHiddenInAnEmptyArchive",
                    [] {
                      std::string image = testsupport::MakeZip({File("hidden", "evil")});
                      return withoutCentralRecord(image, "hidden");
                    }(),
                    "Error while reading zip file {T} (refused archive: 42 bytes before the central directory "
                    "belong to no entry)",
                    "the installer cannot read it (refused archive: 42 bytes before the central directory belong "
                    "to no entry)"},
        // Sizes that no data of this length inflates to: refused before the
        // check sets aside room for them.
        ReadingCase{"SizeTheDataCannotHave",
                    [] {
                      std::string image = testsupport::MakeZip({File("f", "content")});
                      testsupport::Put32(image, testsupport::kLocalSize, 0xFF00000D);
                      testsupport::Put32(image, testsupport::CentralRecord(image, "f") + testsupport::kCentralSize,
                                         0xFF00000D);
                      return image;
                    }(),
                    "Couldn't create file f (Couldn't copy content of file {T}/f (entry data ends after 7 of its "
                    "recorded 4278190093 bytes))",
                    "entry \"f\": content cannot be read (the data cannot have the recorded sizes (9 compressed, "
                    "4278190093 uncompressed))"},
        ReadingCase{"SecondDisk",
                    [] {
                      std::string image = testsupport::MakeZip({File("f", "content")});
                      testsupport::Put16(image, image.size() - kEndRecordSize + 4, 1);
                      return image;
                    }(),
                    "Error while reading zip file {T} (refused archive: the end of central directory record names "
                    "disk 1; archives spanning disks are not supported)",
                    "not a readable ZIP archive (Multi-disk zip archives not supported)"},
        ReadingCase{"EntryOnASecondDisk",
                    [] {
                      std::string image = testsupport::MakeZip({File("f", "content")});
                      testsupport::Put16(image, testsupport::CentralRecord(image, "f") + 34, 1);
                      return image;
                    }(),
                    "Error while reading zip file {T} (refused archive: entry \"f\" starts on disk 1; archives "
                    "spanning disks are not supported)",
                    "the installer cannot read it (refused archive: entry \"f\" starts on disk 1; archives spanning "
                    "disks are not supported)"},
        // A reader that takes the CRC-32 from the descriptor reads another
        // entry than one that takes it from the central record.
        ReadingCase{"DataDescriptorDiffering", withDescriptorByte(4),
                    "Couldn't create file f (Couldn't copy content of file {T}/f (refused archive: the data "
                    "descriptor of entry \"f\" differs from its central record))",
                    "entry \"f\": the installer cannot read it (refused archive: the data descriptor of entry \"f\" "
                    "differs from its central record)"},
        ReadingCase{"LocalSizesUnderADataDescriptor",
                    [] {
                      ZipEntry entry = File("f", "content", 0644, testsupport::kStored);
                      entry.dataDescriptor = true;
                      std::string image = testsupport::MakeZip({entry});
                      testsupport::Put32(image, testsupport::kLocalSize, 3);
                      return image;
                    }(),
                    "Couldn't open zipped file f (damaged local header at offset 0: its sizes (0 compressed, 3 "
                    "uncompressed) are neither zero nor the central record's (7, 7))",
                    "not a readable ZIP archive (Zip archive inconsistent)"}),
    testsupport::CaseName());

// What the check accepts, the stock extractors write exactly as the
// installer does: every path, kind, mode, link target and byte, for archives
// of every form the check lets through (stored and deflated data, data
// descriptors, the framework aliases, 65,535 entries and their ZIP64 end
// record aside, which the installer's own suite reads).
TEST(StandardReaders, ExtractWhatTheCheckAcceptsAsTheInstallerDoes) {
  ZipEntry described = File("App/Contents/MacOS/tool", std::string(200000, 'x') + "end", 0755);
  described.dataDescriptor = true;
  ZipEntry storedDescribed = File("App/Contents/Info.plist", "<plist/>\n", 0644, testsupport::kStored);
  storedDescribed.dataDescriptor = true;
  const std::vector<std::vector<ZipEntry>> archives = {
      {Dir("App/"), Dir("App/Contents/"), Dir("App/Contents/MacOS/"), described, storedDescribed,
       File("App/Contents/PkgInfo", "APPL????", 0644, testsupport::kStored), Link("App/Current", "Contents")},
      {Dir("F.framework/"), Link("F.framework/Resources", "Versions/Current/Resources"),
       Dir("F.framework/Versions/"), Link("F.framework/Versions/Current", "A"), Dir("F.framework/Versions/A/"),
       Dir("F.framework/Versions/A/Resources/"), File("F.framework/Versions/A/Resources/info", "behind two links")},
      {File("empty", ""), File("top", "a file at the top", 0600)},
  };
  for (const std::vector<ZipEntry>& entries : archives) {
    ScratchDir scratch;
    const std::string archive = scratch / "archive.zip";
    testsupport::WriteFile(archive, testsupport::MakeZip(entries));
    ASSERT_EQ(tools::CheckEntryForm(archive).Text(), "") << entries.front().name;

    testsupport::UmaskScope umask(022);
    const auto run = testsupport::Extract(testsupport::MakeZip(entries), scratch / "installer");
    ASSERT_EQ(run.error, "");
    const std::vector<std::string> installed = testsupport::ListTreeWithContents(scratch / "installer");
    const struct {
      std::string tool;
      std::vector<std::string> args;
    } extractors[] = {{"/usr/bin/bsdtar", {"-xf", archive, "-C", scratch / "bsdtar"}},
                      {"/usr/bin/unzip", {"-q", archive, "-d", scratch / "unzip"}}};
    for (const auto& extractor : extractors) {
      ::mkdir(extractor.args.back().c_str(), 0755);
      testsupport::RunOptions options;
      options.args = extractor.args;
      options.env = {{"PATH", "/usr/bin:/bin"}};
      const testsupport::ProcessResult result = testsupport::RunProcess(extractor.tool, options);
      ASSERT_EQ(result.exitStatus, 0) << extractor.tool << ": " << result.err;
      EXPECT_EQ(testsupport::ListTreeWithContents(extractor.args.back()), installed)
          << extractor.tool << " on the archive starting with " << entries.front().name;
    }
  }
}

// Every byte value at every place of names of one to 24 bytes, the rest
// printable or high bytes: the first control character is the one a byte
// by byte reading finds, whichever of the eight bytes a word holds it in.
TEST(FirstControlCharacter, FindsTheFirstControlByteWhereverItStands) {
  for (const char filler : {'a', '\x80', '\xFF', '\x20', '\x7E'}) {
    for (std::size_t length = 1; length <= 24; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        for (int byte = 0; byte < 256; ++byte) {
          std::string name(length, filler);
          name[at] = static_cast<char>(byte);
          const int expected = byte < 0x20 || byte == 0x7F ? byte : -1;
          ASSERT_EQ(containment::FirstControlCharacter(name), expected) << length << " " << at << " " << byte;
        }
      }
    }
  }
  EXPECT_EQ(containment::FirstControlCharacter(""), -1);
  EXPECT_EQ(containment::FirstControlCharacter("abcdefgh\n\x01"), '\n');
}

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
