// The build step's tool, run as the build runs it: the entry-form check,
// the gzip member it writes, and the generated assembly for both object
// formats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/tables.h"
#include "testsupport/zip.h"
#include "installer/installer.h"
#include "tools/catalogue.h"

namespace {

using testing::HasSubstr;
using testsupport::Dir;
using testsupport::File;
using testsupport::Link;
using testsupport::ZipEntry;

// A program from PATH, for the tools the tests use (clang, file, llvm-nm).
std::string program(const std::string& name) {
  // Falls back to the two usual folders when PATH is not set, since building a string from a null
  // pointer is not allowed.
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  // Takes the folders in the order PATH lists them and returns the first hit, as a shell would.
  // With "/usr/local/bin:/usr/bin" a copy in /usr/local/bin wins.
  for (std::string dir; std::getline(path, dir, ':');) {
    if (testsupport::PathExists(dir + "/" + name)) return dir + "/" + name;
  }
  // Not found in PATH: the caller still gets a full path, and a missing tool shows up as a failed
  // run in the test that needs it.
  return "/usr/bin/" + name;
}

// Runs a program with a fixed PATH in place of the tester's own. The executable is given by its
// path, so program() may have found it in a folder that this PATH does not list.
testsupport::ProcessResult run(const std::string& executable, std::vector<std::string> args) {
  testsupport::RunOptions options;
  options.args = std::move(args);
  options.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  return testsupport::RunProcess(executable, options);
}

// PAYLOAD_PACK is the path of the built tool, set by the build. The first argument chooses the
// tool's step: "member", "check" or "catalogue".
testsupport::ProcessResult pack(std::vector<std::string> args) { return run(PAYLOAD_PACK, std::move(args)); }

// One archive and the verdict on it. The order of the entries is part of the case, because an
// entry listed before its directory is refused.
struct FormCase {
  std::string name;
  std::vector<ZipEntry> entries;
  std::string entry;    // the entry the failure names; "" when the archive passes
  std::string problem;  // what the failure says is wrong with it
};

// Gives GoogleTest the case's name to print in a failure, in place of the raw bytes of the struct.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class EntryForm : public testing::TestWithParam<FormCase> {
 protected:
  // GoogleTest makes a new fixture for each case, so each starts with its own folder. The checks
  // that no output exists depend on that: a file left by another case would make them fail.
  testsupport::ScratchDir scratch_;
};

// The member's content, as the store decompresses it.
std::string unpacked(const std::string& memberPath) {
  const std::string member = testsupport::ReadFile(memberPath);
  // Decodes with the installer's own reader, so the tests compare what the installer would get
  // from the member, not what the tool believes it wrote.
  auto [content, err] = resources::bindataRead(
      {reinterpret_cast<const std::uint8_t*>(member.data()), member.size()}, "resources/launcher-v2.zip");
  // A failure is recorded here and the helper still returns, so the caller's comparison with the
  // archive runs as well.
  EXPECT_FALSE(err) << err.Text();
  return std::string(reinterpret_cast<const char*>(content.data()), content.size());
}

// The tail file the build writes beside a member: the archive's size in 8
// little-endian bytes, then its last bytes from where the installer reads its
// directory; empty when its directory does not read.
std::string tailFileOf(const std::string& archive) {
  // Asks the installer's own function where the tail begins, so the expected file follows the same
  // rule as the reader that will use it.
  auto [start, err] = installer::RecordedTailStart(testsupport::Bytes(archive));
  if (err) return "";
  std::string file(8, '\0');
  // The low byte comes first: an archive of 232 bytes gives e8 followed by seven zero bytes. The
  // size is widened to 64 bits before the shift, because i = 7 shifts by 56, which a narrower type
  // could not take.
  for (std::size_t i = 0; i < 8; ++i) file[i] = static_cast<char>(static_cast<std::uint64_t>(archive.size()) >> (8 * i));
  // The offset counts from the start of the archive, so the tail runs from there to the archive's
  // last byte.
  return file + archive.substr(start);
}

// With the check off (PAYLOAD_CHECK=OFF, for the tests of the installer's own
// defences) even a refused archive is embedded, byte for byte as it is, and
// its tail recorded all the same.
TEST_P(EntryForm, IsCheckedBeforeEmbedding) {
  const FormCase& c = GetParam();
  const std::string archive = scratch_ / "launcher-v2.zip";
  testsupport::WriteFile(archive, testsupport::MakeZip(c.entries));
  const testsupport::ProcessResult result =
      pack({"member", "--check", archive, scratch_ / "member.gz", scratch_ / "member.tail"});
  // An empty entry name marks an archive that passes. Then the tool must be silent and write both
  // files: a member that decodes to the very bytes of the archive, and its tail.
  if (c.entry.empty()) {
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(unpacked(scratch_ / "member.gz"), testsupport::ReadFile(archive));
    EXPECT_EQ(testsupport::ReadFile(scratch_ / "member.tail"), tailFileOf(testsupport::ReadFile(archive)));
  } else {
    // The whole of the error output is compared, so a second complaint or a different wording
    // fails the case too. The archive's path is the one in the scratch folder.
    EXPECT_EQ(result.err,
              "payload-pack: payload check failed: " + archive + ": entry \"" + c.entry + "\": " + c.problem + "\n");
    EXPECT_EQ(result.exitStatus, 1);
    // A refusal has to come before anything is written: with a member or a tail left behind, a
    // later build step could take the refused archive for a finished one.
    EXPECT_FALSE(testsupport::PathExists(scratch_ / "member.gz"));
    EXPECT_FALSE(testsupport::PathExists(scratch_ / "member.tail"));
    // The same archive without --check. The outputs get names of their own, so they cannot be
    // mixed up with files of the checked run.
    const testsupport::ProcessResult unchecked =
        pack({"member", archive, scratch_ / "unchecked.gz", scratch_ / "unchecked.tail"});
    ASSERT_EQ(unchecked.exitStatus, 0) << unchecked.err;
    EXPECT_EQ(unpacked(scratch_ / "unchecked.gz"), testsupport::ReadFile(archive));
    // For an archive whose directory does not read, tailFileOf gives an empty text, and the tool's
    // file must then be empty as well.
    EXPECT_EQ(testsupport::ReadFile(scratch_ / "unchecked.tail"), tailFileOf(testsupport::ReadFile(archive)));
  }
}

// A framework laid out as the launcher's are: the links come before what
// they point to, and two of them point through the "Current" link.
const std::vector<ZipEntry> kFramework = {
    Dir("Core.framework/", 0700),
    Link("Core.framework/Core", "Versions/Current/Core"),
    Link("Core.framework/Resources", "Versions/Current/Resources"),
    Dir("Core.framework/Versions/", 0700),
    Link("Core.framework/Versions/Current", "A"),
    Dir("Core.framework/Versions/A/", 0700),
    File("Core.framework/Versions/A/Core", "binary", 0700),
    Dir("Core.framework/Versions/A/Resources/", 0700),
    File("Core.framework/Versions/A/Resources/Info.plist", "plist", 0600),
    Link("Core.framework/Versions/A/Resources/Dangling", "Missing/Thing"),
};

// Each refused case names the one entry the tool must complain about. Where attributes are given,
// the Unix mode sits in the upper 16 bits: 010644 is a named pipe, 040755 a directory and 0100644
// a regular file, each with its permissions. The message shows a backslash in a name doubled, so
// dir\file appears as dir\\file, while the bytes of "café" appear unchanged.
INSTANTIATE_TEST_SUITE_P(
    Archives, EntryForm,
    testing::Values(
        FormCase{"FrameworkWithLinksPasses", kFramework, "", ""}, FormCase{"EmptyArchivePasses", {}, "", ""},
        FormCase{"DotDotElement",
                 {Dir("a/"), File("a/../../outside")},
                 "a/../../outside",
                 "the name leads out of the archive"},
        FormCase{"DotDotElementStayingInside",
                 {Dir("a/"), File("a/../b")},
                 "a/../b",
                 "the name has a \"..\" element"},
        FormCase{"NameOfTheTopDirectory",
                 {Dir("./")},
                 "./",
                 "the name stands for the archive's top directory itself"},
        FormCase{"AbsoluteName", {File("/etc/hosts")}, "/etc/hosts", "the name is absolute"},
        FormCase{"Backslash",
                 {File("dir\\file")},
                 "dir\\\\file",
                 "the name holds a backslash; only \"/\" separates elements"},
        FormCase{"EmptyElement", {Dir("a/"), File("a//b")}, "a//b", "the name has an empty or \".\" element"},
        FormCase{"DotElement", {Dir("a/"), File("a/./b")}, "a/./b", "the name has an empty or \".\" element"},
        FormCase{"NotAscii", {File("caf\xc3\xa9")}, "café", "the name holds a byte that is not printable ASCII"},
        FormCase{"FileBeforeItsDirectory",
                 {File("dir/file"), Dir("dir/")},
                 "dir/file",
                 "listed before its directory \"dir/\""},
        FormCase{
            "DirectoryWithoutEntry", {Dir("a/"), File("a/b/c")}, "a/b/c", "listed before its directory \"a/b/\""},
        FormCase{"MadeOnMsDos",
                 {ZipEntry{.name = "readme", .content = "content\n", .creator = testsupport::kMsDos}},
                 "readme",
                 "made on creator system 0, not on Unix (3)"},
        FormCase{"NoFileType",
                 {ZipEntry{.name = "readme", .content = "text", .attributes = 0644u << 16}},
                 "readme",
                 "the external attributes carry no file type of a regular file, directory or symbolic link"},
        FormCase{"NamedPipe",
                 {ZipEntry{.name = "fifo", .attributes = 010644u << 16}},
                 "fifo",
                 "the external attributes carry no file type of a regular file, directory or symbolic link"},
        FormCase{"DirectoryTypeWithoutSlash",
                 {ZipEntry{.name = "dir", .attributes = 040755u << 16}},
                 "dir",
                 "the file type is a directory but the name does not end in \"/\""},
        FormCase{"SlashWithFileType",
                 {ZipEntry{.name = "dir/", .attributes = 0100644u << 16}},
                 "dir/",
                 "the name ends in \"/\" but the file type is not a directory"},
        FormCase{"Bzip2",
                 {ZipEntry{.name = "data", .content = "content\n", .method = 12}},
                 "data",
                 "compression method 12; only stored (0) and deflated (8) are allowed"},
        FormCase{"Encrypted",
                 {ZipEntry{.name = "secret", .content = "content\n", .flags = 1}},
                 "secret",
                 "the entry is encrypted"},
        FormCase{"WrongCrc",
                 {ZipEntry{.name = "data", .content = "content\n", .crc = 0x12345678}},
                 "data",
                 "content cannot be read (CRC error)"},
        FormCase{"EmptyLinkTarget", {Link("link", "")}, "link", "the symbolic link has an empty target"},
        FormCase{"AbsoluteLink",
                 {Link("link", "/etc/passwd")},
                 "link",
                 "the symbolic link's target \"/etc/passwd\" is absolute"},
        FormCase{"LinkLeadingOut",
                 {Dir("a/"), Link("a/up", "../../outside")},
                 "a/up",
                 "the symbolic link's target \"../../outside\" leads out of the archive"},
        // Lexically "d/l/../.." stays inside; through the link d/l -> ../f it
        // climbs out. The installer refuses any ".." after a named element.
        FormCase{"LinkLeadingOutThroughAnotherLink",
                 {Dir("d/"), Link("d/l", "../f"), Link("x", "d/l/../..")},
                 "x",
                 "the symbolic link's target \"d/l/../..\" has a \"..\" element after a named one"},
        FormCase{"LinkClimbingAfterAName",
                 {Dir("a/"), File("a/f"), Link("l", "a/../a/f")},
                 "l",
                 "the symbolic link's target \"a/../a/f\" has a \"..\" element after a named one"},
        FormCase{"LinkInADirectoryReachedThroughALink",
                 {Link("B", "."), Link("B/l", "../outside")},
                 "B/l",
                 "the symbolic link's directory is reached through the symbolic link \"B\""},
        FormCase{"LinkLoop",
                 {Link("a", "b"), Link("b", "a")},
                 "a",
                 "the symbolic link's target \"b\" runs through a loop of symbolic links"},
        // A Mac's disk usually ignores letter case: these would be one file.
        FormCase{"NamesDifferingInCaseOnly",
                 {File("Readme"), File("README")},
                 "README",
                 "the name clashes with that of entry \"Readme\" on a disk that ignores letter case"},
        FormCase{"DirectoryAndFileDifferingInCaseOnly",
                 {Dir("lib/"), File("lib/x"), File("LIB")},
                 "LIB",
                 "the name clashes with that of entry \"lib/\" on a disk that ignores letter case"},
        FormCase{"DirectoryAndFileOfOneName",
                 {Dir("a/"), File("a")},
                 "a",
                 "the name clashes with that of entry \"a/\" on a disk that ignores letter case"},
        FormCase{"CaseClashDeeperDown",
                 {Dir("d/"), Dir("d/e/"), File("d/e/x"), File("d/E/x")},
                 "d/E/x",
                 "the name clashes with that of entry \"d/e/x\" on a disk that ignores letter case"},
        // Only ASCII letters fold: "[" and "{" differ by the case bit but are no letters.
        FormCase{"BytesThatAreNoLettersDoNotFold", {File("a["), File("a{"), File("a@"), File("a`")}, "", ""},
        FormCase{"ReservedName",
                 {File(".launcher-installer-rollback-1234abcd")},
                 ".launcher-installer-rollback-1234abcd",
                 "the name has an element starting with \".launcher-installer-\", which the installer keeps for its "
                 "own files"},
        FormCase{"ReservedNameInOtherCase",
                 {Dir("a/"), File("a/.Launcher-INSTALLER-kept")},
                 "a/.Launcher-INSTALLER-kept",
                 "the name has an element starting with \".launcher-installer-\", which the installer keeps for its "
                 "own files"},
        FormCase{"ReservedDirectory",
                 {Dir(".launcher-installer-x/")},
                 ".launcher-installer-x/",
                 "the name has an element starting with \".launcher-installer-\", which the installer keeps for its "
                 "own files"},
        FormCase{"ReservedPrefixInsideAnElementPasses",
                 {File("launcher-installer-log"), File("x.launcher-installer-"), File(".launcher-installer")},
                 "",
                 ""}),
    testsupport::CaseName());

// An archive that fails as a whole, so the message carries a reason right after the path and names
// no entry.
struct UnreadableCase {
  std::string name;
  std::string archive;
  std::string problem;  // what the failure says after the archive's path
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableArchive : public testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableArchive, IsNamedWithTheReason) {
  testsupport::ScratchDir scratch;
  testsupport::WriteFile(scratch / "launcher-v2.zip", GetParam().archive);
  // The "check" step takes just the archives and has no output paths, so its verdict lies in the
  // error text and the exit status.
  const testsupport::ProcessResult result = pack({"check", scratch / "launcher-v2.zip"});
  EXPECT_EQ(result.err,
            "payload-pack: payload check failed: " + (scratch / "launcher-v2.zip") + ": " + GetParam().problem + "\n");
  EXPECT_EQ(result.exitStatus, 1);
}

// Three ways to be unreadable: no ZIP at all, one the ZIP library refuses, and one the library
// accepts but the installer's reader does not. The seed file is read when GoogleTest builds the
// table, before the tests run.
INSTANTIATE_TEST_SUITE_P(
    Archives, UnreadableArchive,
    testing::Values(
        UnreadableCase{"NoZip", "this is not an archive", "not a readable ZIP archive (Not a zip archive)"},
        UnreadableCase{"DuplicateName", testsupport::MakeZip({File("a"), File("a")}),
                       "not a readable ZIP archive (File already exists)"},
        // The ZIP library takes the first end record it finds from the end;
        // the installer refuses an image that two end records close.
        UnreadableCase{"FakeEndRecordClosingTheComment",
                       testsupport::ReadFile(EXTRACTION_SEEDS_DIR "/fake_end_record_in_comment.zip"),
                       "the installer cannot read it (not a ZIP archive (more than one end of central directory record "
                       "closes it))"}),
    testsupport::CaseName());

// ---------------------------------------------------------------------------
// An archive handed over as its gzip member (NAME.zip.gz): with the check on,
// decoded and checked as strictly as the member the build makes, then the
// archive in it as a .zip is.

std::string le32(std::uint32_t value) {
  // Puts the low byte first, as the gzip trailer stores its numbers: 5 becomes 05 00 00 00, and
  // 0x3610a686 becomes 86 a6 10 36.
  std::string bytes(4, '\0');
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// One handed-over member, described by the archive in it and by what is done to the member
// afterwards. A fault may lie in either: the entries can be wrong inside a sound member, or a good
// archive can sit in a damaged one.
struct MemberCase {
  std::string name;
  std::vector<ZipEntry> entries;         // the archive in the member
  // A plain function pointer, so the lambdas in the table cannot capture anything. The function
  // gets a copy of the member and returns the bytes to hand over, which need not have anything to
  // do with that copy.
  std::string (*damage)(std::string);    // what is done to the sound member
  std::string problem;                   // after the member's path; "" when it passes
};

void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.name; }

class HandedOverMember : public testing::TestWithParam<MemberCase> {
 protected:
  // The case's member, made from a sound member of its archive.
  std::string member() {
    // Builds the member with the tool itself and then damages it, so a case differs from a sound
    // member in just what its damage function does.
    testsupport::WriteFile(scratch_ / "archive.zip", testsupport::MakeZip(GetParam().entries));
    const testsupport::ProcessResult made =
        pack({"member", scratch_ / "archive.zip", scratch_ / "sound.gz", scratch_ / "sound.tail"});
    // The check is off in the call above, because some cases hold an archive that it would refuse.
    // This has to be an EXPECT: GoogleTest's ASSERT macros return without a value and do not
    // compile in a function that returns a string.
    EXPECT_EQ(made.exitStatus, 0) << made.err;
    const std::string damaged = GetParam().damage(testsupport::ReadFile(scratch_ / "sound.gz"));
    testsupport::WriteFile(path_, damaged);
    // The bytes are returned as well as written, so a test can compare the embedded file with what
    // was handed over without reading path_ again.
    return damaged;
  }

  // Must stay declared before path_, whose initialiser uses it: members are initialised in the
  // order of their declaration.
  testsupport::ScratchDir scratch_;
  // The ending .zip.gz decides that the file is treated as a member. In the case
  // ArchiveNotCompressed a good ZIP archive lies under this name and is refused for not being
  // gzip.
  const std::string path_ = scratch_ / "launcher-v2.zip.gz";
};

TEST_P(HandedOverMember, IsDecodedAndCheckedBeforeEmbedding) {
  const MemberCase& c = GetParam();
  // Has to run before the tool does, since it writes the file at path_.
  const std::string given = member();
  const testsupport::ProcessResult checked =
      pack({"member", "--check", path_, scratch_ / "embedded.gz", scratch_ / "embedded.tail"});
  // The error text and the exit status go together: either nothing is said and the status is 0, or
  // one line is printed and the status is 1.
  if (c.problem.empty()) {
    EXPECT_EQ(checked.err, "");
    EXPECT_EQ(checked.exitStatus, 0);
    // Embedded byte for byte, as it was handed over, with the tail of the
    // archive it holds.
    EXPECT_EQ(testsupport::ReadFile(scratch_ / "embedded.gz"), given);
    // The expected tail belongs to the archive inside, not to the gzip bytes. The archive is made
    // a second time here, which works because MakeZip gives the same bytes for the same entries.
    EXPECT_EQ(testsupport::ReadFile(scratch_ / "embedded.tail"), tailFileOf(testsupport::MakeZip(c.entries)));
  } else {
    EXPECT_EQ(checked.err, "payload-pack: payload check failed: " + path_ + ": " + c.problem + "\n");
    EXPECT_EQ(checked.exitStatus, 1);
    // As with a .zip, a refused member must not be left at the output path.
    EXPECT_FALSE(testsupport::PathExists(scratch_ / "embedded.gz"));
  }
  // The check on its own says the same.
  const testsupport::ProcessResult alone = pack({"check", path_});
  // Compared with the first run and not with the table, so the two steps cannot drift apart in
  // wording or status.
  EXPECT_EQ(alone.err, checked.err);
  EXPECT_EQ(alone.exitStatus, checked.exitStatus);
}

// With the check off (the tests' damaged payloads), whatever was handed over
// is embedded as it is, and nothing of it is read: no tail is recorded.
TEST_P(HandedOverMember, IsEmbeddedAsItIsWithoutTheCheck) {
  // The same table as above, used for the opposite promise: here the damaged cases must succeed
  // too.
  const std::string given = member();
  const testsupport::ProcessResult unchecked =
      pack({"member", path_, scratch_ / "embedded.gz", scratch_ / "embedded.tail"});
  EXPECT_EQ(unchecked.exitStatus, 0) << unchecked.err;
  EXPECT_EQ(testsupport::ReadFile(scratch_ / "embedded.gz"), given);
  // The tail is empty even for the sound members, whose archives could be read. Without the check
  // the tool does not look inside, so it has no tail to record.
  EXPECT_EQ(testsupport::ReadFile(scratch_ / "embedded.tail"), "");
}

// Its ZIP file comes to 232 bytes, a number that the case WrongLength expects in its message. A
// change to these names or contents changes that length, and the message has to follow.
const std::vector<ZipEntry> kSoundArchive = {Dir("payload/", 0700), File("payload/name.txt", "launcher", 0600)};

// Leaves the member alone, for the cases that are sound or whose fault lies in the archive itself.
std::string asMade(std::string member) { return member; }

// The expected texts are the tool's own wording, which differs from that of resources::bindataRead
// for the same damage: here the method error ends in "is not deflate (8)", for instance. Cases
// that cut the member short do so in the header, in the deflate data and in the trailer, and each
// place has its own message.
INSTANTIATE_TEST_SUITE_P(
    Members, HandedOverMember,
    testing::Values(
        MemberCase{"SoundMemberPasses", kSoundArchive, asMade, ""},
        // The installer's decoder takes a header with the optional fields.
        MemberCase{"HeaderWithANamePasses", kSoundArchive,
                   [](std::string m) {
                     // Flag 0x08 announces a file name, which must then follow the ten fixed
                     // bytes.
                     m[3] = 0x08;
                     // The name has 15 characters, and the count of 16 takes in the zero byte that
                     // ends it. Without that byte the reader would go on into the deflate data to
                     // look for the end of the name.
                     return m.insert(10, std::string("launcher-v2.zip\0", 16));
                   },
                   ""},
        MemberCase{"EntryLeadingOut",
                   {Dir("a/"), File("a/../../outside")},
                   asMade,
                   "entry \"a/../../outside\": the name leads out of the archive"},
        MemberCase{"FormFault",
                   {File("dir/file"), Dir("dir/")},
                   asMade,
                   "entry \"dir/file\": listed before its directory \"dir/\""},
        MemberCase{"NoArchiveInside", kSoundArchive,
                   [](std::string) {
                     // A member written by hand: the ten-byte header, then one final stored block
                     // (01) with its length 5, the complement of that length, and the five bytes
                     // of "hello", 20 bytes in all. The trailer gives the CRC-32 and length of
                     // "hello", so the gzip layer is sound and the fault is found in the content.
                     return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x01\x05\x00\xfa\xffhello", 20) +
                            le32(0x3610a686) + le32(5);
                   },
                   "not a readable ZIP archive (Not a zip archive)"},
        MemberCase{"ArchiveNotCompressed", kSoundArchive,
                   [](std::string) { return testsupport::MakeZip(kSoundArchive); },
                   "not a gzip member (its first bytes are not the gzip magic number)"},
        MemberCase{"NotDeflate", kSoundArchive,
                   [](std::string m) {
                     // Byte 2 of the header is the compression method, and the message has to
                     // quote the 7 put here.
                     m[2] = 7;
                     return m;
                   },
                   "the gzip header's compression method 7 is not deflate (8)"},
        MemberCase{"ReservedFlag", kSoundArchive,
                   [](std::string m) {
                     // 0x20 is the lowest of the three flag bits that the gzip format reserves. A
                     // reader cannot know what such a bit would add to the header, so the member
                     // is refused.
                     m[3] = 0x20;
                     return m;
                   },
                   "the gzip header sets reserved flag bits"},
        MemberCase{"HeaderCutShort", kSoundArchive, [](std::string m) { return m.substr(0, 6); },
                   "the gzip header is cut short"},
        MemberCase{"WrongCrc", kSoundArchive,
                   [](std::string m) {
                     // Eight bytes from the end the trailer begins with the CRC-32. One changed
                     // bit leaves the deflate data and the length intact, so this comparison alone
                     // can fail.
                     m[m.size() - 8] ^= 0x01;
                     return m;
                   },
                   "the CRC-32 in the gzip trailer does not match the decoded data"},
        MemberCase{"WrongLength", kSoundArchive,
                   [](std::string m) {
                     // Four bytes from the end lies the low byte of the length. 232 is 0xe8, and
                     // with its lowest bit inverted it becomes 0xe9, the 233 of the message.
                     m[m.size() - 4] ^= 0x01;
                     return m;
                   },
                   // 232 bytes of archive, recorded as 233
                   "the length in the gzip trailer (233) does not match the decoded data (232 bytes)"},
        MemberCase{"TrailerCutShort", kSoundArchive, [](std::string m) { return m.substr(0, m.size() - 3); },
                   "the gzip member ends before its trailer"},
        MemberCase{"DeflateDataCutShort", kSoundArchive, [](std::string m) { return m.substr(0, m.size() / 2); },
                   "the gzip member's deflate data is damaged or cut short"},
        MemberCase{"TwoMembers", kSoundArchive, [](std::string m) { return m + m; },
                   "a second gzip member follows the first; a payload member is one gzip member"},
        MemberCase{"BytesAfterTheMember", kSoundArchive, [](std::string m) { return m + "junk"; },
                   "4 bytes follow the gzip member; a payload member is one gzip member and nothing after it"}),
    testsupport::CaseName());

// Checks the three archives of the sample payload in a single call, so a complaint about one of
// them fails the test with its path in the text.
TEST(PayloadCheck, SamplePayloadPasses) {
  const testsupport::ProcessResult result =
      pack({"check", std::string(PAYLOAD_DIR) + "/bootstrapper-v2.zip", std::string(PAYLOAD_DIR) + "/launcher-v2.zip",
            std::string(PAYLOAD_DIR) + "/launcher-v2-arm64.zip"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 0);
}

TEST(PayloadMember, IsOneGzipMemberWithTheFixedHeader) {
  testsupport::ScratchDir scratch;
  const std::string archive = testsupport::MakeZip(kFramework);
  testsupport::WriteFile(scratch / "in.zip", archive);
  // Runs without --check, so this test is about the form of the output alone. The links in
  // kFramework make the archive more than a set of plain files.
  const testsupport::ProcessResult result = pack({"member", scratch / "in.zip", scratch / "out.gz", scratch / "out.tail"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(testsupport::ReadFile(scratch / "out.tail"), tailFileOf(archive));

  const std::string member = testsupport::ReadFile(scratch / "out.gz");
  // The header takes 10 bytes and the trailer 8, so a member with deflate data is longer than 18.
  // It is an ASSERT because the lines below index into the member.
  ASSERT_GT(member.size(), 18u);
  // Magic, deflate, no flags, modification time 0; byte 8 is the level hint; operating system 255.
  EXPECT_EQ(member.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  // Where char is signed, the byte 255 reads as -1 and would not equal 255 without the cast.
  EXPECT_EQ(static_cast<unsigned char>(member[9]), 255);
  auto [content, err] =
      resources::bindataRead({reinterpret_cast<const std::uint8_t*>(member.data()), member.size()}, "resources/in.zip");
  // The content means nothing after an error, so the test stops here instead of comparing it.
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(content.data()), content.size()), archive);
  // The reference decompressor agrees and finds nothing after the member.
  const testsupport::ProcessResult gunzip = run(program("gzip"), {"-t", scratch / "out.gz"});
  // gzip -t decodes without writing the result. It ends with a status other than 0 for damaged
  // data and also when it warns of trailing bytes.
  EXPECT_EQ(gunzip.exitStatus, 0) << gunzip.err;
}

// The catalogue names of a whole payload, sorted into the installer's archive
// roles by the rule the installer itself uses.
struct RolesCase {
  std::string name;
  std::vector<std::string> archives;  // file names in the payload folder
  std::string problem;                // after "payload check failed: "; "" when the names pass
};

// Printed by GoogleTest for a failing case.
void PrintTo(const RolesCase& c, std::ostream* os) { *os << c.name; }

class ArchiveRoles : public testing::TestWithParam<RolesCase> {};

// Runs the catalogue step twice on the same names, first with the role check and then without it.
// Both runs write to the same two paths, so the test for the file has to stand between them.
TEST_P(ArchiveRoles, EachRoleHasExactlyOneArchive) {
  const RolesCase& c = GetParam();
  testsupport::ScratchDir scratch;
  // The flag stands directly after the step's name, at index 1, where the second half of the test
  // takes it out again. The two output paths come next, and the archives follow as NAME=PATH.
  std::vector<std::string> args = {"catalogue", "--check-roles", scratch / "payload.S", scratch / "bindata.cpp"};
  // For launcher-v2.zip this gives resources/launcher-v2.zip=/m/launcher-v2.zip.gz. The test makes
  // no files under /m, so the step has to manage with the names and paths alone.
  for (const std::string& archive : c.archives) args.push_back("resources/" + archive + "=/m/" + archive + ".gz");
  const testsupport::ProcessResult checked = pack(args);
  EXPECT_EQ(checked.err, c.problem.empty() ? "" : "payload-pack: payload check failed: " + c.problem + "\n");
  EXPECT_EQ(checked.exitStatus, c.problem.empty() ? 0 : 1);
  // The assembly file exists exactly when the names pass: a refused payload must leave nothing for
  // the build to assemble.
  EXPECT_EQ(testsupport::PathExists(scratch / "payload.S"), c.problem.empty());

  // Without the check the catalogue is written whatever the names, so that
  // damaged payloads can still be embedded for tests.
  args.erase(args.begin() + 1);
  // The arguments are the same except for --check-roles, so a different result can come from that
  // flag alone.
  const testsupport::ProcessResult unchecked = pack(args);
  EXPECT_EQ(unchecked.exitStatus, 0) << unchecked.err;
}

// The message lists the rival archives in the order they were handed over, and the case
// TwoX86Launchers names them in that order.
const std::string kTwoLaunchers =
    "more than one archive takes the role of the x86_64 launcher (\"resources/launcher-v2.1.zip\", "
    "\"resources/launcher-v2.zip\"); the installer would use only one";

// The bootstrapper and the x86_64 launcher are required, the arm64 launcher is not. An arm64
// launcher does not fill the x86_64 role, although both names begin with launcher-v2. Letter case
// counts, so "Launcher-v2.zip" takes no role, while "old-bootstrapper-v2.zip" takes one in spite
// of its prefix.
INSTANTIATE_TEST_SUITE_P(
    Names, ArchiveRoles,
    testing::Values(
        RolesCase{"WholePayload", {"bootstrapper-v2.zip", "launcher-v2.zip", "launcher-v2-arm64.zip"}, ""},
        RolesCase{"NoArm64Launcher", {"bootstrapper-v2.zip", "launcher-v2.zip"}, ""},
        RolesCase{"VersionedNames", {"bootstrapper-v2.3.zip", "launcher-v2-1.zip", "launcher-v2-arm64_1.zip"}, ""},
        // The installer ignores a name that takes no role.
        RolesCase{"UnrelatedArchiveBeside", {"bootstrapper-v2.zip", "launcher-v2.zip", "notes.zip"}, ""},
        RolesCase{"TwoX86Launchers", {"bootstrapper-v2.zip", "launcher-v2.1.zip", "launcher-v2.zip"}, kTwoLaunchers},
        RolesCase{"TwoArm64Launchers",
                  {"bootstrapper-v2.zip", "launcher-v2.zip", "launcher-v2-arm64.zip", "launcher-v2-arm64_2.zip"},
                  "more than one archive takes the role of the arm64 launcher (\"resources/launcher-v2-arm64.zip\", "
                  "\"resources/launcher-v2-arm64_2.zip\"); the installer would use only one"},
        RolesCase{"ThreeBootstrappers",
                  {"bootstrapper-v2.zip", "bootstrapper-v2-1.zip", "old-bootstrapper-v2.zip", "launcher-v2.zip"},
                  "more than one archive takes the role of the bootstrapper (\"resources/bootstrapper-v2.zip\", "
                  "\"resources/bootstrapper-v2-1.zip\", \"resources/old-bootstrapper-v2.zip\"); the installer "
                  "would use only one"},
        RolesCase{"NoBootstrapper",
                  {"launcher-v2.zip", "launcher-v2-arm64.zip"},
                  "no archive takes the role of the bootstrapper, which the installer needs"},
        RolesCase{"OnlyTheArm64Launcher",
                  {"bootstrapper-v2.zip", "launcher-v2-arm64.zip"},
                  "no archive takes the role of the x86_64 launcher, which the installer needs"},
        RolesCase{"CapitalisedName",
                  {"bootstrapper-v2.zip", "Launcher-v2.zip"},
                  "no archive takes the role of the x86_64 launcher, which the installer needs"}),
    testsupport::CaseName());

// Calls the naming function directly, without running the tool. The separators "/", "-", "_" and
// "." fall away and the character after each becomes a capital. Digits have none, so "v2.0_1" ends
// up as "V201", and different file names can meet in one symbol.
TEST(PayloadCatalogue, SymbolsComeFromTheFileNames) {
  EXPECT_EQ(tools::MemberSymbol("resources/bootstrapper-v2.zip"), "_resourcesBootstrapperV2Zip");
  EXPECT_EQ(tools::MemberSymbol("resources/launcher-v2.zip"), "_resourcesLauncherV2Zip");
  EXPECT_EQ(tools::MemberSymbol("resources/launcher-v2-arm64.zip"), "_resourcesLauncherV2Arm64Zip");
  EXPECT_EQ(tools::MemberSymbol("resources/launcher-v2.0_1.zip"), "_resourcesLauncherV201Zip");
}

// "a-b" and "a_b" differ just in the separator, which the symbol drops, so both give
// _resourcesABZip. Two definitions of one symbol could not be assembled, so the step refuses them
// even without --check-roles, and before it writes the assembly.
TEST(PayloadCatalogue, NamesGivingOneSymbolAreRefused) {
  testsupport::ScratchDir scratch;
  const testsupport::ProcessResult result = pack(
      {"catalogue", scratch / "payload.S", scratch / "bindata.cpp", "resources/a-b.zip=/m1", "resources/a_b.zip=/m2"});
  EXPECT_EQ(result.err,
            "payload-pack: Catalogue name \"resources/a_b.zip\" gives the symbol _resourcesABZip of another archive; "
            "rename the archive\n");
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_FALSE(testsupport::PathExists(scratch / "payload.S"));
}

// The Apple build's embedding, checked here with clang's integrated
// assembler; the member lies under a path that needs escaping.
TEST(PayloadCatalogue, AssemblesIntoAMachOObject) {
  testsupport::ScratchDir scratch;
  // The folder's name holds a double quote, a space and an apostrophe. The generated assembly
  // names the member's path in a quoted string, which an unescaped double quote would end too
  // early.
  const std::string memberDir = scratch / "we\"ird 'dir";
  // The lengths 1000, 30 and 77 all differ, and each file repeats one letter, so both sizes and
  // bytes can be told apart in the object file.
  testsupport::WriteFile(memberDir + "/launcher-v2.zip.gz", std::string(1000, 'L'));
  testsupport::WriteFile(memberDir + "/launcher-v2.zip.tail", std::string(30, 'T'));
  testsupport::WriteFile(scratch / "bootstrapper-v2.zip.gz", std::string(77, 'B'));
  // A tail is given for the launcher alone, which lets the test see both forms of a catalogue
  // entry: with the tail symbols and without them.
  const testsupport::ProcessResult generated =
      pack({"catalogue", "--tail", "resources/launcher-v2.zip=" + memberDir + "/launcher-v2.zip.tail",
            scratch / "payload.S", scratch / "bindata.cpp",
            "resources/bootstrapper-v2.zip=" + (scratch / "bootstrapper-v2.zip.gz"),
            "resources/launcher-v2.zip=" + memberDir + "/launcher-v2.zip.gz"});
  ASSERT_EQ(generated.exitStatus, 0) << generated.err;

  // The target makes clang write a Mach-O object on whatever machine the test runs. The capital S
  // in the file's ending makes it run the preprocessor first, which needs the include folder for
  // the headers.
  const testsupport::ProcessResult assembled =
      run(program("clang"), {"-target", "x86_64-apple-macos11", "-I", PLATFORM_INCLUDE_DIR, "-c", scratch / "payload.S",
                             "-o", scratch / "payload.o"});
  ASSERT_EQ(assembled.exitStatus, 0) << assembled.err;
  // Asks for the object's format before its symbols are read, so a wrong target shows up as such
  // and not as a list of missing names.
  const testsupport::ProcessResult kind = run(program("file"), {"-b", scratch / "payload.o"});
  EXPECT_THAT(kind.out, testing::StartsWith("Mach-O 64-bit x86_64 object"));

  // C symbols carry a leading underscore in Mach-O; the size words hold the member lengths.
  const testsupport::ProcessResult symbols =
      run(program("llvm-nm"), {"--defined-only", "--extern-only", "--print-size", scratch / "payload.o"});
  ASSERT_EQ(symbols.exitStatus, 0) << symbols.err;
  // Of the two leading underscores one belongs to the symbol and one is added by Mach-O. The
  // capital S stands for an external symbol in a section other than text, data or bss. The line
  // break at the end keeps the longer name with "Size" from matching.
  EXPECT_THAT(symbols.out, HasSubstr(" S __resourcesBootstrapperV2Zip\n"));
  EXPECT_THAT(symbols.out, HasSubstr(" S __resourcesBootstrapperV2ZipSize\n"));
  EXPECT_THAT(symbols.out, HasSubstr(" S __resourcesLauncherV2Zip\n"));
  EXPECT_THAT(symbols.out, HasSubstr(" S __resourcesLauncherV2ZipSize\n"));
  EXPECT_THAT(symbols.out, HasSubstr(" S __resourcesLauncherV2ZipTail\n"));
  EXPECT_THAT(symbols.out, HasSubstr(" S __resourcesLauncherV2ZipTailSize\n"));
  // No --tail was given for the bootstrapper, so neither its tail nor the tail's size may be
  // defined. The search text is the beginning of both names.
  EXPECT_THAT(symbols.out, testing::Not(HasSubstr("__resourcesBootstrapperV2ZipTail")));
  const testsupport::ProcessResult data =
      run(program("llvm-objdump"), {"--full-contents", "--section=__const", scratch / "payload.o"});
  // 0x4c is "L", and objdump prints the bytes in groups of four. Finding them shows that the file
  // under the awkward path was really taken in.
  EXPECT_THAT(data.out, HasSubstr("4c4c4c4c"));  // the launcher member's bytes
  EXPECT_THAT(data.out, HasSubstr("54545454"));  // its tail's

  // The same source makes an ELF object whose symbols have the members' sizes.
  const testsupport::ProcessResult elf = run(program("clang"), {"-target", "x86_64-linux-gnu", "-I", PLATFORM_INCLUDE_DIR,
                                                                "-c", scratch / "payload.S", "-o", scratch / "elf.o"});
  ASSERT_EQ(elf.exitStatus, 0) << elf.err;
  const testsupport::ProcessResult elfSymbols =
      run(program("llvm-nm"), {"--defined-only", "--extern-only", "--print-size", scratch / "elf.o"});
  // 0x4d is 77, the length of the bootstrapper's file. ELF records a size for each symbol, so the
  // length can be read from the symbol table. R marks read-only data.
  EXPECT_THAT(elfSymbols.out, HasSubstr(" 000000000000004d R _resourcesBootstrapperV2Zip\n"));
  // 0x3e8 is 1000, the launcher's length. In ELF the symbol has just its own underscore.
  EXPECT_THAT(elfSymbols.out, HasSubstr(" 00000000000003e8 R _resourcesLauncherV2Zip\n"));
}

// ---------------------------------------------------------------------------
// The slices of the executable: each assembles the members its machines need.

struct SliceCase {
  std::string name;
  std::vector<std::string> archives;  // catalogue file names, under resources/
  std::vector<std::string> compile;   // the compiler's target and the build's definitions
  std::vector<std::string> carried;   // the members' symbols, leading underscores dropped; empty when refused
  std::string refusal;                // what the refused assembly says
};

void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.name; }

// Has no state of its own; each case works in a scratch folder made in the test body.
class PayloadSlices : public testing::TestWithParam<SliceCase> {};

// notes.zip takes no role in the installer. It is here to show that an archive without a role goes
// into each slice, whatever the machine.
const std::vector<std::string> kFullPayload = {"bootstrapper-v2.zip", "launcher-v2.zip", "launcher-v2-arm64.zip",
                                               "notes.zip"};
const std::vector<std::string> kWithoutArm64 = {"bootstrapper-v2.zip", "launcher-v2.zip"};
// Names the missing archive and lists what the payload does hold, in catalogue order, so the text
// fits kWithoutArm64 and no other list.
const std::string kNoArm64Launcher =
    "payload check failed: the arm64 slice installs the arm64 launcher (launcher-v2-arm64.zip), and the payload has "
    "none: it holds resources/bootstrapper-v2.zip, resources/launcher-v2.zip";

// The defined external symbols of an object, leading underscores dropped,
// sorted.
std::vector<std::string> definedSymbols(const std::string& object) {
  // Asked without --print-size, so that each line has three fields: address, kind and name. A size
  // would be a fourth and would shift the reading below.
  const testsupport::ProcessResult listed = run(program("llvm-nm"), {"--defined-only", "--extern-only", object});
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  std::vector<std::string> names;
  std::istringstream lines(listed.out);
  for (std::string address, kind, name; lines >> address >> kind >> name;) {
    // Removes one underscore from an ELF name and two from a Mach-O name, so __resourcesNotesZip
    // and _resourcesNotesZip both become resourcesNotesZip and one table serves both formats.
    names.push_back(name.substr(name.find_first_not_of('_')));
  }
  // The order in which the tool lists symbols is not part of the test, so both sides are sorted
  // before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_P(PayloadSlices, AssembleTheMembersTheirMachinesNeed) {
  const SliceCase& c = GetParam();
  testsupport::ScratchDir scratch;
  std::vector<std::string> args = {"catalogue"};
  // Each archive gets a tail, and the --tail options are gathered first because they stand before
  // the output paths. The members follow in a second loop, after those paths.
  for (const std::string& archive : c.archives) {
    testsupport::WriteFile(scratch / (archive + ".tail"), "tail of " + archive);
    args.insert(args.end(), {"--tail", "resources/" + archive + "=" + (scratch / (archive + ".tail"))});
  }
  args.insert(args.end(), {scratch / "payload.S", scratch / "bindata.cpp"});
  for (const std::string& archive : c.archives) {
    // Any bytes will do as a member here: the step embeds files without reading them as gzip, and
    // the test looks at symbols alone.
    testsupport::WriteFile(scratch / (archive + ".gz"), "member of " + archive);
    args.push_back("resources/" + archive + "=" + (scratch / (archive + ".gz")));
  }
  const testsupport::ProcessResult generated = pack(args);
  // Generating must succeed even in the cases that are refused later. One assembly source serves
  // all the slices, and which members go in is decided when it is compiled for a target.
  ASSERT_EQ(generated.exitStatus, 0) << generated.err;

  std::vector<std::string> compile = c.compile;
  // The case's target and definitions come first, then the arguments that are the same for all the
  // cases.
  compile.insert(compile.end(), {"-I", PLATFORM_INCLUDE_DIR, "-c", scratch / "payload.S", "-o", scratch / "payload.o"});
  const testsupport::ProcessResult assembled = run(program("clang"), compile);
  // Clang puts the file and line in front of the message, so the refusal is searched for as a part
  // of the output. There is no object to look into afterwards, hence the return.
  if (!c.refusal.empty()) {
    EXPECT_NE(assembled.exitStatus, 0);
    EXPECT_THAT(assembled.err, HasSubstr(c.refusal));
    return;
  }
  ASSERT_EQ(assembled.exitStatus, 0) << assembled.err;
  std::vector<std::string> expected;
  // Each member goes with its tail.
  for (const std::string& symbol : c.carried) {
    // A member brings four symbols: resourcesNotesZip, for example, also stands for
    // resourcesNotesZipSize, resourcesNotesZipTail and resourcesNotesZipTailSize.
    expected.insert(expected.end(), {symbol, symbol + "Size", symbol + "Tail", symbol + "TailSize"});
  }
  std::sort(expected.begin(), expected.end());
  // Compares the complete lists, so a member that should have been left out fails the case just as
  // a missing one does.
  EXPECT_EQ(definedSymbols(scratch / "payload.o"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Slices, PayloadSlices,
    testing::Values(
        SliceCase{"X86_64Executable", kFullPayload, {"-target", "x86_64-apple-macos11"},
                  {"resourcesBootstrapperV2Zip", "resourcesLauncherV2Zip", "resourcesLauncherV2Arm64Zip",
                   "resourcesNotesZip"}, ""},
        // Arm64 machines run the arm64 slice beside it, so the arm64 launcher is left out.
        SliceCase{"X86_64SliceOfUniversal", kFullPayload,
                  {"-target", "x86_64-apple-macos11", "-DPLATFORM_WITH_ARM64_SLICE"},
                  {"resourcesBootstrapperV2Zip", "resourcesLauncherV2Zip", "resourcesNotesZip"}, ""},
        SliceCase{"Arm64SliceOfUniversal", kFullPayload,
                  {"-target", "arm64-apple-macos11", "-DPLATFORM_WITH_ARM64_SLICE"},
                  {"resourcesBootstrapperV2Zip", "resourcesLauncherV2Arm64Zip", "resourcesNotesZip"}, ""},
        SliceCase{"Arm64Executable", kFullPayload, {"-target", "arm64-apple-macos11"},
                  {"resourcesBootstrapperV2Zip", "resourcesLauncherV2Arm64Zip", "resourcesNotesZip"}, ""},
        SliceCase{"Arm64StandIn", kFullPayload, {"-target", "x86_64-linux-gnu", "-DPLATFORM_STANDIN_ARM64_SLICE"},
                  {"resourcesBootstrapperV2Zip", "resourcesLauncherV2Arm64Zip", "resourcesNotesZip"}, ""},
        // A build for an arm64 machine that is no Mac is no arm64 slice: it runs the stand-ins.
        SliceCase{"Aarch64Linux", kFullPayload, {"-target", "aarch64-linux-gnu"},
                  {"resourcesBootstrapperV2Zip", "resourcesLauncherV2Zip", "resourcesLauncherV2Arm64Zip",
                   "resourcesNotesZip"}, ""},
        // With the check on, the arm64 slice of a payload without its launcher is refused...
        SliceCase{"Arm64SliceWithoutItsLauncher", kWithoutArm64,
                  {"-target", "arm64-apple-macos11", "-DPLATFORM_WITH_ARM64_SLICE", "-DPAYLOAD_CHECKED"},
                  {},
                  kNoArm64Launcher},
        SliceCase{"Arm64StandInWithoutItsLauncher", kWithoutArm64,
                  {"-target", "x86_64-linux-gnu", "-DPLATFORM_STANDIN_ARM64_SLICE", "-DPAYLOAD_CHECKED"},
                  {},
                  kNoArm64Launcher},
        // ...with it off, the slice carries the bootstrapper alone and fails when run.
        SliceCase{"Arm64SliceWithoutItsLauncherUnchecked", kWithoutArm64,
                  {"-target", "arm64-apple-macos11", "-DPLATFORM_WITH_ARM64_SLICE"},
                  {"resourcesBootstrapperV2Zip"}, ""},
        // An x86_64 executable without it installs the x86_64 launcher everywhere.
        SliceCase{"X86_64ExecutableWithoutArm64Launcher", kWithoutArm64,
                  {"-target", "x86_64-apple-macos11", "-DPAYLOAD_CHECKED"},
                  {"resourcesBootstrapperV2Zip", "resourcesLauncherV2Zip"}, ""}),
    testsupport::CaseName());

}  // namespace
