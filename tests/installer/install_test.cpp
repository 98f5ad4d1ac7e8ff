/*
 * Builds ZIP images in memory, has the installer extract them into a scratch folder, and compares
 * the error text, the progress messages, the returned path and the resulting tree with exact
 * expectations. Damaged images start as good archives whose header fields are then overwritten at
 * fixed offsets, so an expected error follows from the one thing that was altered. Two
 * table-driven suites cover file modes and unreadable images, and a third covers entries that
 * collide while they are being written. Most tests go through Extract; those that need to watch or
 * delay the reading of file data begin a transaction, pass hooks to InstallImage and commit before
 * they look at the result. The umask is set before the extraction it is meant to affect.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "fsutils/descriptors.h"
#include "testsupport/extract.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/tables.h"

namespace {

using testsupport::Dir;
using testsupport::Extract;
using testsupport::File;
using testsupport::Link;
using testsupport::MakeZip;
using testsupport::Mode;
using testsupport::PathExists;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;
using testsupport::ZipEntry;
using Lines = std::vector<std::string>;

// One archive entry named "x", what it becomes under a file-creation mask.
struct ModeCase {
  std::string name;
  ZipEntry entry;
  mode_t umask;
  std::string tree;  // the Tree line of "x"
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name with it;
// without it a failure would show the struct as raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class EntryKindAndMode : public testing::TestWithParam<ModeCase> {};

// Extracts a one-entry archive under the row's mask and compares the whole listing, so a stray
// second file fails the test as much as a wrong mode does.
TEST_P(EntryKindAndMode, FollowsCreatorAndAttributes) {
  const ModeCase& c = GetParam();
  ScratchDir scratch;
  const std::string target = scratch / "target";
  testsupport::UmaskScope umask(c.umask);
  const auto run = Extract(MakeZip({c.entry}), target);
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(testsupport::ListTree(target), Lines{c.tree});
  // Only a regular file has content to compare. The listing is checked first, because the chmod
  // that makes the file readable changes the mode under test.
  if (c.tree.starts_with("f ")) {
    ::chmod((target + "/x").c_str(), Mode(target + "/x") | 0400);  // a file of mode 0000 is read by its owner too
    EXPECT_EQ(ReadFile(target + "/x"), c.entry.content);
  }
}

// A write by anyone but root clears the set-user-ID and set-group-ID bits;
// the installation of a user keeps them all the same, on a new file and on an
// earlier one, which keeps its mode.
TEST(Install, SpecialBitsOutliveTheWritesOfAUserWhoIsNotRoot) {
  ScratchDir scratch;
  // The target does not exist yet; writing "earlier" creates it along with the file.
  const std::string target = scratch / "target";
  WriteFile(target + "/earlier", "earlier");
  if (testsupport::RunningAsRoot()) {
    ::chmod(scratch.path().c_str(), 0755);
    // Root hands the folder over so that the unprivileged user can write in it. The mode 06755 is
    // set only after this, since on Linux a change of owner clears the set-user-ID and
    // set-group-ID bits of an executable file.
    testsupport::ChownToNobody(scratch.path());
  }
  ::chmod((target + "/earlier").c_str(), 06755);
  const auto install = [&] {
    testsupport::UmaskScope umask(022);
    // The two entries take different routes: "new" gets its stored 06755, from which the mask 022
    // takes nothing, while "earlier" must keep the 06755 already on disk although its entry says
    // 0644.
    const auto run = Extract(MakeZip({File("new", "new", 06755), File("earlier", "later", 0644)}), target);
    // Error and listing are joined into one string, because that is all that comes back when the
    // lambda is run as another user. An empty error leaves just the tree lines.
    std::string text = run.error;
    for (const std::string& line : testsupport::ListTree(target)) text += line + "\n";
    return text;
  };
  const std::string outcome = testsupport::RunningAsRoot() ? testsupport::RunAsNobody(install) : install();
  EXPECT_EQ(outcome, "f 6755 earlier\nf 6755 new\n");
  EXPECT_EQ(ReadFile(target + "/earlier"), "later");
}

// Builds an entry from the bare creator and attribute values, for combinations that File, Dir and
// Link do not express. For a Unix or macOS creator the mode with its type bits stands in the upper
// 16 bits, hence the shifts in the table; the MS-DOS attribute bits stand at the low end.
ZipEntry Raw(std::string name, std::uint8_t creator, std::uint32_t attributes, std::string content = "data") {
  return {.name = std::move(name), .content = std::move(content), .creator = creator, .attributes = attributes};
}

// Unix files take their stored mode less the mask: 0664 under 027 gives 0640. Directories start
// from 0755 whatever is stored, so 0700 becomes 0755, and 027 leaves 0750. MS-DOS style creators
// give 0666, or 0444 when bit 0x01 is set, and 0x10 marks a directory; their upper 16 bits count
// for nothing, even when they spell a link. A trailing slash makes a directory of an entry whose
// type says file or link. A creator outside these groups yields a regular file of mode 0000.
INSTANTIATE_TEST_SUITE_P(
    Table, EntryKindAndMode,
    testing::Values(
        ModeCase{"UnixFile0700", File("x", "data", 0700), 0, "f 0700 x"},
        ModeCase{"UnixFile0600Stored", File("x", "data", 0600, testsupport::kStored), 0, "f 0600 x"},
        ModeCase{"UnixFileLessMask", File("x", "data", 0664), 027, "f 0640 x"},
        ModeCase{"SpecialBitsKept", File("x", "data", 07755), 022, "f 7755 x"},
        ModeCase{"MacOsCreator", Raw("x", testsupport::kMacOs, 0100640u << 16), 0, "f 0640 x"},
        ModeCase{"UnixDirectoryGets0755", Dir("x/", 0700), 0, "d 0755 x"},
        ModeCase{"DirectoryLessMask", Dir("x/", 0777), 027, "d 0750 x"},
        ModeCase{"UnixDirectoryWithoutSlash", Dir("x", 0700), 0, "d 0755 x"},
        ModeCase{"SlashMakesFileADirectory", File("x/", "", 0600), 0, "d 0755 x"},
        ModeCase{"SlashMakesLinkADirectory", Raw("x/", testsupport::kUnix, 0120777u << 16, ""), 0, "d 0755 x"},
        ModeCase{"PipeIsRegularFile", Raw("x", testsupport::kUnix, 0010640u << 16), 0, "f 0640 x"},
        ModeCase{"NoTypeIsRegularFile", Raw("x", testsupport::kUnix, 0640u << 16), 0, "f 0640 x"},
        ModeCase{"UnixLink", Link("x", "some target"), 0, "l x -> some target"},
        ModeCase{"MsDosFile", Raw("x", testsupport::kMsDos, 0x20), 0, "f 0666 x"},
        ModeCase{"MsDosFileLessMask", Raw("x", testsupport::kMsDos, 0x20), 022, "f 0644 x"},
        ModeCase{"MsDosReadOnly", Raw("x", testsupport::kMsDos, 0x21), 0, "f 0444 x"},
        ModeCase{"MsDosUpperBitsIgnored", Raw("x", testsupport::kMsDos, 0120777u << 16), 0, "f 0666 x"},
        ModeCase{"NtfsFile", Raw("x", testsupport::kNtfs, 0x00), 0, "f 0666 x"},
        ModeCase{"VfatReadOnly", Raw("x", testsupport::kVfat, 0x01), 0, "f 0444 x"},
        ModeCase{"MsDosDirectory", Raw("x", testsupport::kMsDos, 0x10, ""), 0, "d 0755 x"},
        ModeCase{"MsDosReadOnlyDirectory", Raw("x", testsupport::kMsDos, 0x11, ""), 0, "d 0755 x"},
        ModeCase{"OtherCreatorHasNoBits", Raw("x", 6, 0100755u << 16), 0, "f 0000 x"}),
    testsupport::CaseName());

// Covers both sides of ExistingTarget::Remove: a target that is there is announced and removed
// before the first entry, and one that is not gives no removal message. The blank at the end of a
// "Directory created" message belongs to the text.
TEST(Install, RemovesAnExistingTargetFirstAndReportsEachStep) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  WriteFile(target + "/old/stale", "stale");
  const std::string image = MakeZip({Dir("d/"), File("d/f", "content"), Link("d/l", "f")});
  testsupport::UmaskScope umask(022);

  const auto run = Extract(image, target, installer::ExistingTarget::Remove);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.path, target);
  EXPECT_EQ(run.messages, (Lines{"Removing directory " + target, "Directory created: " + target + "/d ",
                                 "File created: " + target + "/d/f", "Symlink created: " + target + "/d/l"}));
  EXPECT_EQ(testsupport::ListTree(target), (Lines{"d 0755 d", "f 0644 d/f", "l d/l -> f"}));

  // The same image and option on a path that was never made, so the first message must already be
  // that of the first entry.
  const std::string fresh = scratch / "fresh";
  const auto freshRun = Extract(image, fresh, installer::ExistingTarget::Remove);
  EXPECT_EQ(freshRun.error, "");
  ASSERT_FALSE(freshRun.messages.empty());
  EXPECT_EQ(freshRun.messages.front(), "Directory created: " + fresh + "/d ") << "no removal without a target";
}

TEST(Install, RewritesAnEarlierExtractionKeepingModesAndExtraFiles) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  testsupport::UmaskScope umask(022);
  // The modes are changed after this first run so that they differ from both archives: 0640 is
  // neither the first entry's 0600 nor the second's 0644, and 0700 is not the 0755 of a directory
  // entry. A mode that was reset could then not pass for one that was kept.
  ASSERT_EQ(Extract(MakeZip({Dir("d/", 0755), File("d/f", "one", 0600)}), target).error, "");
  ::chmod((target + "/d/f").c_str(), 0640);
  ::chmod((target + "/d").c_str(), 0700);
  WriteFile(target + "/d/extra", "keep", 0600);

  const auto run = Extract(MakeZip({Dir("d/", 0755), File("d/f", "two, longer", 0644)}), target);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(ReadFile(target + "/d/f"), "two, longer");
  EXPECT_EQ(testsupport::ListTree(target), (Lines{"d 0700 d", "f 0600 d/extra", "f 0640 d/f"}));
}

// Files are rewritten in place but links are not replaced: symlink reports "File exists" even when
// the link there is identical. Extraction stops at that entry, with the earlier ones already on
// disk.
TEST(Install, SecondExtractionOfLinksFailsAtTheFirstLink) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  const std::string image = MakeZip({File("a", "A"), Link("l1", "a"), File("b", "B"), Link("l2", "b")});
  ASSERT_EQ(Extract(image, target).error, "");
  // "changed" is longer than the archived "A", so the later comparison also shows that the old
  // content is cut off and not just overwritten at its start.
  WriteFile(target + "/a", "changed");
  WriteFile(target + "/b", "changed");

  const auto run = Extract(image, target);
  EXPECT_EQ(run.error, "Couldn't create symlink to l1 (Couldn't create symlink in " + target + "/l1 (symlink " +
                           target + "/l1: File exists))");
  // A failed run returns no path, though part of the archive has been extracted.
  EXPECT_EQ(run.path, "");
  EXPECT_EQ(run.messages, Lines{"File created: " + target + "/a"});
  EXPECT_EQ(ReadFile(target + "/a"), "A") << "entries before the link are rewritten";
  EXPECT_EQ(ReadFile(target + "/b"), "changed") << "entries after the link are not extracted";
}

struct UnreadableCase {
  std::string name;
  std::string image;
  // The reader's own words only; the test puts the common prefix with the target's path around
  // them.
  std::string readerError;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableImage : public testing::TestWithParam<UnreadableCase> {};

// Runs the same bad image twice. On a fresh path nothing may appear, not even the target folder.
// With Remove, the old target is deleted before the image is read, so the error is the same but
// the earlier content is lost.
TEST_P(UnreadableImage, FailsBeforeCreatingAnything) {
  const UnreadableCase& c = GetParam();
  ScratchDir scratch;
  const std::string target = scratch / "target";
  const std::string expected = "Error while reading zip file " + target + " (" + c.readerError + ")";

  const auto run = Extract(c.image, target);
  EXPECT_EQ(run.error, expected);
  EXPECT_EQ(run.path, "");
  EXPECT_TRUE(run.messages.empty());
  EXPECT_FALSE(PathExists(target));

  WriteFile(target + "/earlier", "earlier");
  const auto removing = Extract(c.image, target, installer::ExistingTarget::Remove);
  EXPECT_EQ(removing.error, expected);
  EXPECT_EQ(removing.messages, Lines{"Removing directory " + target});
  EXPECT_FALSE(PathExists(target)) << "the removal has happened already";
}

const std::string kNoEndRecord = "not a ZIP archive (no end of central directory record)";

// An end record without a comment takes 22 bytes. Dropping the last one leaves 21, so no complete
// record is found.
std::string truncatedZip() {
  std::string image = MakeZip({File("f", "content")});
  image.resize(image.size() - 1);
  return image;
}

std::string directoryPastItsEnd() {
  std::string image = MakeZip({File("f", "content")});
  // The offset field starts at byte 16 of the 22-byte end record, which is 6 bytes from the end.
  // The value lies far past the image yet is not 0xFFFFFFFF, which would mean that the offset
  // stands in a ZIP64 record.
  testsupport::Put32(image, image.size() - 6, 0x7FFFFFFF);  // central directory offset
  return image;
}

// An end record of an empty archive, as a comment can hold one.
std::string fakeEndRecord() { return std::string("PK\x05\x06", 4) + std::string(18, '\0'); }

// The comment's length is the last two bytes of an end record, so the image must not have a
// comment yet, and the new one must be under 65536 bytes to fit the field. With fakeEndRecord() as
// the comment, the real record says 22 and the fake one says 0, and both end exactly where the
// image does.
std::string withComment(std::string image, const std::string& comment) {
  testsupport::Put16(image, image.size() - 2, static_cast<std::uint16_t>(comment.size()));
  return image + comment;
}

// "a" and "b" with the same content, whose central records share one local
// header and its data: the classic way to make a small archive extract to
// far more than its size.
std::string sharedData() {
  std::string image = MakeZip({File("a", "same"), File("b", "same")});
  const std::uint32_t offset = testsupport::Get32(image, testsupport::CentralRecord(image, "a") + testsupport::kCentralLocalOffset);
  // Only the central record of "b" is redirected; its own local header and data stay in the image
  // with nothing pointing to them.
  testsupport::Put32(image, testsupport::CentralRecord(image, "b") + testsupport::kCentralLocalOffset, offset);
  return image;
}

// Builds a good archive and lets the callback damage it in place. The callback may change the
// length too, since it gets the string itself.
std::string patched(std::vector<ZipEntry> entries, const std::function<void(std::string&)>& patch) {
  std::string image = MakeZip(entries);
  patch(image);
  return image;
}

// Offsets from the end of an archive without a comment: its end record's fields.
constexpr std::size_t kEndCount = 22 - 10;
// The end record counts the entries twice, for this disk at byte 8 and in total at byte 10. A test
// about the count alone has to change both.
constexpr std::size_t kEndCountOnDisk = 22 - 8;
constexpr std::size_t kEndDirectorySize = 22 - 12;

// `count` bytes of `fill` inserted at `at`, where nothing points past.
std::string inserted(std::string image, std::size_t at, std::size_t count, char fill = '\0') {
  return image.insert(at, count, fill);
}

// An archive that needs its ZIP64 end record: "big/file" (mode 0640) and
// more empty files than the end record's 16-bit count holds.
const std::string& neededZip64() {
  // Built on the first call and then shared by the tests that need it, as it holds 65535 entries.
  // Callers get a const reference and copy the string before they patch it.
  static const std::string image = [] {
    // The files added below are named after the number of entries before them, so they run from
    // "2" to "65534". 65535 is the smallest count that needs ZIP64, because 0xFFFF in the 16-bit
    // field is the mark for "see the ZIP64 record".
    std::vector<ZipEntry> entries{Dir("big/"), File("big/file", "zip64 content", 0640)};
    while (entries.size() < 0xFFFF) entries.push_back(File(std::to_string(entries.size()), "", 0644, testsupport::kStored));
    return MakeZip(entries);
  }();
  return image;
}

// That archive with its ZIP64 end record moved `count` bytes on, its
// locator following it there.
std::string zip64WithGap(std::size_t count) {
  const std::string& image = neededZip64();
  const std::size_t end64 = image.find("PK\x06\x06");
  std::string moved = inserted(image, end64, count);
  // Searched for in the changed image, because the locator has moved on by `count` bytes as well.
  const std::size_t locator = moved.find("PK\x06\x07");
  // Bytes 8 to 15 of the locator hold the 64-bit offset of the ZIP64 end record. Writing the low
  // four is enough for an offset this small. Without this step the reader would be sent to the
  // inserted bytes and would not get as far as noticing the gap.
  testsupport::Put32(moved, locator + 8, static_cast<std::uint32_t>(end64 + count));
  return moved;
}

// A ZIP64 archive whose end record, unsaturated, repeats the ZIP64 end
// record's count, directory size and offset: a reader that ignores the ZIP64
// records reads the same archive.
std::string zip64WithRepeatingEndRecord() {
  std::string image = testsupport::MakeZip64("f", "content", 0644);
  const std::size_t directoryOffset = image.find("PK\x01\x02");
  // The directory runs from its first record up to the ZIP64 end record, with nothing between. For
  // this archive that makes an offset of 58 and a size of 75, the numbers that the disagreement
  // messages quote.
  const std::size_t directorySize = image.find("PK\x06\x06") - directoryOffset;
  const std::size_t end = image.size() - 22;
  testsupport::Put16(image, end + 8, 1);   // entries on this disk
  testsupport::Put16(image, end + 10, 1);  // entries
  testsupport::Put32(image, end + 12, static_cast<std::uint32_t>(directorySize));
  testsupport::Put32(image, end + 16, static_cast<std::uint32_t>(directoryOffset));
  return image;
}

// That archive with one field of its end record (count at 10, size at 12,
// offset at 16) giving another value.
std::string zip64WithEndRecordField(std::size_t field, std::uint32_t value, std::size_t width) {
  std::string image = zip64WithRepeatingEndRecord();
  const std::size_t end = image.size() - 22;
  // Only the count is a two-byte field; the size and the offset take four. A changed count touches
  // byte 10 alone, so the count for this disk remains 1.
  if (width == 2) {
    testsupport::Put16(image, end + field, static_cast<std::uint16_t>(value));
  } else {
    testsupport::Put32(image, end + field, value);
  }
  return image;
}

// "file.txt" whose central record hands the name's last bytes to its extra field.
std::string nameBytesAsExtraField(std::uint16_t extraLength) {
  // Name and extra field are adjacent in a central record, so shortening one and lengthening the
  // other by the same amount keeps the record's size and leaves the rest of the directory in
  // place. With 3, the name is "file." and the extra field "txt", too short for the 4-byte header
  // of a block. With 4, ".txt" is read as such a header, and its last two bytes announce far more
  // data than the nothing that follows.
  return patched({File("file.txt", "content")}, [extraLength](std::string& image) {
    const std::size_t central = testsupport::CentralRecord(image, "file.txt");
    testsupport::Put16(image, central + 28, static_cast<std::uint16_t>(8 - extraLength));
    testsupport::Put16(image, central + testsupport::kCentralExtraLength, extraLength);
  });
}

// Rows differ in one defect each, so the message names the check that caught it. The 33 bytes in
// the comment case are the 22 of the fake record and the 11 of " and a note". The byte put before
// the end record of an empty archive is a gap because that record still places the directory at
// offset 0 with size 0.
INSTANTIATE_TEST_SUITE_P(
    Images, UnreadableImage,
    testing::Values(
        UnreadableCase{"Empty", "", kNoEndRecord},
        UnreadableCase{"Text", "plain text, no archive at all", kNoEndRecord},
        UnreadableCase{"EndRecordCut", truncatedZip(), kNoEndRecord},
        UnreadableCase{"DirectoryOutside", directoryPastItsEnd(),
                       "damaged archive: the central directory lies outside the image"},
        // The end record is the one whose comment ends at the image's end; a
        // comment holding a second such record leaves no way to tell which.
        UnreadableCase{"FakeEndRecordClosingTheComment", withComment(MakeZip({File("f", "content")}), fakeEndRecord()),
                       "not a ZIP archive (more than one end of central directory record closes it)"},
        // Any comment is refused: a reader may take a record look-alike in it
        // for the end record, whether or not it closes the image.
        UnreadableCase{"CommentHoldingAnEndRecordThatDoesNotCloseIt",
                       withComment(MakeZip({File("f", "content")}), fakeEndRecord() + " and a note"),
                       "refused archive: it has a comment of 33 bytes"},
        UnreadableCase{"CommentPastTheImage",
                       patched({File("f", "content")},
                               [](std::string& image) { testsupport::Put16(image, image.size() - 2, 1); }),
                       kNoEndRecord},
        UnreadableCase{"SharedData", sharedData(), "damaged archive: the data of entries \"a\" and \"b\" overlap"},
        UnreadableCase{"EntryInsideTheCentralDirectory",
                       patched({File("f", "content")},
                               [](std::string& image) {
                                 // With a single entry this is also the start of the directory, so
                                 // the entry's local header is claimed to lie at the first byte
                                 // where none may be.
                                 const std::size_t central = testsupport::CentralRecord(image, "f");
                                 testsupport::Put32(image, central + testsupport::kCentralLocalOffset,
                                                static_cast<std::uint32_t>(central));
                               }),
                       "damaged archive: the data of entry \"f\" does not lie before the central directory"},
        UnreadableCase{"DataOverlappingTheCentralDirectory",
                       patched({File("f", "content", 0644, testsupport::kStored)},
                               [](std::string& image) {
                                 const std::size_t central = testsupport::CentralRecord(image, "f");
                                 // The entry is stored, so its data is the 7 bytes of "content"
                                 // with the directory right behind. A size of 8 reaches one byte
                                 // into it.
                                 testsupport::Put32(image, central + testsupport::kCentralCompressedSize, 8);
                               }),
                       "damaged archive: the data of entry \"f\" does not lie before the central directory"},
        // One bound for the directory's records: the size its end record gives.
        UnreadableCase{"RecordPastTheDirectorySize",
                       patched({File("f", "content")},
                               [](std::string& image) {
                                 const std::size_t field = image.size() - kEndDirectorySize;
                                 // The record itself is intact; it just ends one byte beyond the
                                 // size that the end record now gives.
                                 testsupport::Put32(image, field, testsupport::Get32(image, field) - 1);
                               }),
                       "damaged central directory record 0"},
        UnreadableCase{"DirectoryHoldingMoreThanItsCount",
                       patched({File("a", "1"), File("b", "2")},
                               [](std::string& image) {
                                 // The directory's size still covers both records. After the first
                                 // one, the second is left over: 46 fixed bytes and a name of one
                                 // byte make the 47 in the message.
                                 testsupport::Put16(image, image.size() - kEndCount, 1);
                                 testsupport::Put16(image, image.size() - kEndCountOnDisk, 1);
                               }),
                       "damaged archive: the central directory has 47 bytes after its 1 records"},
        UnreadableCase{"TruncatedExtraField", nameBytesAsExtraField(3),
                       "damaged extra field of entry \"file.\""},
        UnreadableCase{"ExtraBlockPastTheField", nameBytesAsExtraField(4),
                       "damaged extra field of entry \"file\""},
        UnreadableCase{"Zip64EndRecordNotEndingAtItsLocator",
                       [] {
                         std::string image = testsupport::MakeZip64("f", "content", 0644);
                         // The size field at byte 4 leaves out the first 12 bytes, so the usual
                         // 56-byte record says 44. With 45 it would end one byte inside the
                         // locator that follows it.
                         testsupport::Put32(image, image.find("PK\x06\x06") + 4, 45);
                         return image;
                       }(),
                       "damaged ZIP64 end of central directory record"},
        // The directory ends where the record after it begins: bytes between
        // them are records to another reader that looks for them.
        UnreadableCase{"GapBeforeTheEndRecord",
                       [] {
                         const std::string image = MakeZip({File("f", "content")});
                         // The bytes go in directly before the 22-byte end record. The directory's
                         // offset and size remain true, and the gap is the only thing wrong.
                         return inserted(image, image.size() - 22, 64, 'x');
                       }(),
                       "damaged archive: 64 bytes lie between the central directory and the end of central "
                       "directory record"},
        UnreadableCase{"GapBeforeTheEndRecordOfAnEmptyArchive", inserted(MakeZip({}), 0, 1),
                       "damaged archive: 1 bytes lie between the central directory and the end of central "
                       "directory record"},
        UnreadableCase{"GapBeforeTheZip64EndRecord", zip64WithGap(16),
                       "damaged archive: 16 bytes lie between the central directory and the ZIP64 end of central "
                       "directory record"},
        // The ZIP64 end record is read whenever its locator is there, and
        // the end record's fields must repeat it or stand for it saturated.
        UnreadableCase{"Zip64RecordDisagreeingOnTheCount", zip64WithEndRecordField(10, 2, 2),
                       "damaged archive: the end of central directory record and the ZIP64 one disagree on the "
                       "central directory's entry count (2 and 1)"},
        UnreadableCase{"Zip64RecordDisagreeingOnTheSize", zip64WithEndRecordField(12, 1, 4),
                       "damaged archive: the end of central directory record and the ZIP64 one disagree on the "
                       "central directory's size (1 and 75)"},
        UnreadableCase{"Zip64RecordDisagreeingOnTheOffset", zip64WithEndRecordField(16, 0, 4),
                       "damaged archive: the end of central directory record and the ZIP64 one disagree on the "
                       "central directory's offset (0 and 58)"},
        UnreadableCase{"DamagedZip64RecordBesideAnUnsaturatedEndRecord",
                       [] {
                         // The end record alone would be enough to read this archive. The error
                         // shows that a damaged ZIP64 record is reported and not passed over in
                         // favour of it.
                         std::string image = zip64WithRepeatingEndRecord();
                         testsupport::Put32(image, image.find("PK\x06\x06") + 4, 45);
                         return image;
                       }(),
                       "damaged ZIP64 end of central directory record"}),
    testsupport::CaseName());

// With a data descriptor the sizes and the checksum follow the data. Deflated data marks its own
// end but stored data does not, so the stored entry can be read only if its length is taken from
// the central directory.
TEST(Install, ReadsEntriesWithADataDescriptor) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  ZipEntry stored = File("stored", "stored text", 0644, testsupport::kStored);
  ZipEntry deflated = File("deflated", "zzzz");
  stored.dataDescriptor = deflated.dataDescriptor = true;
  const auto run = Extract(MakeZip({stored, deflated}), target);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(ReadFile(target + "/stored"), "stored text");
  EXPECT_EQ(ReadFile(target + "/deflated"), "zzzz");
}

// Success without any work: the path is returned although no folder was made there, since the
// target comes into being with the first entry.
TEST(Install, ArchiveWithoutEntriesCreatesNothing) {
  ScratchDir scratch;
  const auto run = Extract(MakeZip({}), scratch / "target");
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.path, scratch / "target");
  EXPECT_TRUE(run.messages.empty());
  EXPECT_FALSE(PathExists(scratch / "target"));
}

TEST(Install, FileBeforeItsDirectoryGetsItsParentsMade) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  testsupport::UmaskScope umask(0);
  // The file comes first, so its parents are made for it with mode 0755. The directory entries
  // then find them in place, still report them as created, and do not bring in their own 0700.
  const auto run = Extract(MakeZip({File("d/e/f", "x", 0600), Dir("d/", 0700), Dir("d/e/", 0700)}), target);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.messages, (Lines{"File created: " + target + "/d/e/f", "Directory created: " + target + "/d ",
                                 "Directory created: " + target + "/d/e "}));
  EXPECT_EQ(testsupport::ListTree(target), (Lines{"d 0755 d", "d 0755 d/e", "f 0600 d/e/f"}));
  EXPECT_EQ(Mode(target), 0755u);
}

// The entry "x/" succeeds and gives its message while the file "x" stays as it was. The conflict
// appears only when "x/y" needs "x" as a parent.
TEST(Install, DirectoryEntryOverAFileFailsOnlyAtAFileBeneathIt) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  WriteFile(target + "/x", "a file");
  const auto run = Extract(MakeZip({Dir("x/"), File("x/y", "data")}), target);
  EXPECT_EQ(run.error, "Couldn't create file x/y (Couldn't create file " + target + "/x/y (mkdir " + target +
                           "/x: Not a directory))");
  EXPECT_EQ(run.messages, Lines{"Directory created: " + target + "/x "});
  EXPECT_EQ(ReadFile(target + "/x"), "a file");
}

// A file, then an entry beneath the same path, whatever the workers' timing
// (the file's data is held back a moment, so that the later entry is
// prepared while it is being written): the outcome is that of one entry after
// the other, the file made and the later entry meeting it.
class SlowReader final : public common::Reader {
 public:
  explicit SlowReader(std::unique_ptr<common::Reader> inner) : inner_(std::move(inner)) {}
  // Sleeps before the first read only, so a file is delayed once however many reads it takes. The
  // flag has no lock: calls on one reader must not overlap.
  common::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (first_) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first_ = false;
    return inner_->Read(buffer);
  }

 private:
  std::unique_ptr<common::Reader> inner_;
  bool first_ = true;
};

struct FileThenBeneathCase {
  std::string name;
  std::vector<ZipEntry> entries;
  // Empty when the installation is to succeed.
  std::string error;  // {T} is the target
  Lines messages;
};

void PrintTo(const FileThenBeneathCase& c, std::ostream* os) { *os << c.name; }

class FileThenEntryBeneath : public testing::TestWithParam<FileThenBeneathCase> {};

TEST_P(FileThenEntryBeneath, EndsAsOneEntryAfterTheOther) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  const auto expand = [&](std::string text) {
    // Replaces one placeholder per turn and searches again from the start, which ends because the
    // target's path does not itself contain the placeholder.
    for (std::size_t at; (at = text.find("{T}")) != std::string::npos;) text.replace(at, 3, target);
    return text;
  };
  installer::ExtractionHooks hooks;
  // The return type is spelled out because the two branches return different pointer types.
  hooks.wrapReader = [](std::size_t index, std::unique_ptr<common::Reader> reader) -> std::unique_ptr<common::Reader> {
    // Only the first entry, the file "p", is slowed; the later one gets its reader as it came.
    if (index != 0) return reader;
    return std::make_unique<SlowReader>(std::move(reader));
  };
  rollback::Transaction transaction;
  ASSERT_EQ(testsupport::BeginOver(transaction, target), "");
  Lines messages;
  auto [path, err] = testsupport::InstallImage(
      MakeZip(GetParam().entries), target, installer::ExistingTarget::ExtractInto,
      [&](const std::string& message) { messages.push_back(message); }, transaction, hooks);
  (void)transaction.Commit({});
  EXPECT_EQ(err.Text(), expand(GetParam().error));
  Lines expected;
  for (const std::string& message : GetParam().messages) expected.push_back(expand(message));
  // The order counts too: "File created" for the slow file must come before the message of the
  // entry that was ready sooner.
  EXPECT_EQ(messages, expected);
  // Read after the commit, in the failing cases as well: the file made before the failing entry
  // has to be there complete.
  EXPECT_EQ(ReadFile(target + "/p"), "file p");
}

// The directory entry of the same name goes through, as it does over a file from an earlier run.
// The two entries that need "p" as a parent fail at its mkdir.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileThenEntryBeneath,
    testing::Values(
        FileThenBeneathCase{"ADirectoryOfItsName", {File("p", "file p"), Dir("p/")}, "",
                            {"File created: {T}/p", "Directory created: {T}/p "}},
        FileThenBeneathCase{"AFileBeneathIt",
                            {File("p", "file p"), File("p/q", "q")},
                            "Couldn't create file p/q (Couldn't create file {T}/p/q (mkdir {T}/p: Not a directory))",
                            {"File created: {T}/p"}},
        FileThenBeneathCase{"ALinkBeneathIt",
                            {File("p", "file p"), Link("p/l", "x")},
                            "Couldn't create symlink to p/l (Couldn't create directory {T}/p/l (mkdir {T}/p: Not a "
                            "directory))",
                            {"File created: {T}/p"}}),
    testsupport::CaseName());

// The order of the entries is deliberate: "Resources" points through "Versions/Current", which is
// made after it and in turn points to the folder "A" that comes later still. Parents without an
// entry of their own, such as "sub", are made on the way.
TEST(Install, LinksAreMadeExactlyAsStoredAlsoBeforeTheirTargets) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  const auto run = Extract(MakeZip({Dir("F.framework/"),
                                    Link("F.framework/Resources", "Versions/Current/Resources"),
                                    Link("F.framework/Versions/Current", "A"),
                                    Dir("F.framework/Versions/A/Resources/"),
                                    File("F.framework/Versions/A/Resources/info", "behind two links"),
                                    Link("dangling", "no such file"), Link("blank", "trailing blank "),
                                    Link("sub/up", "../F.framework")}),
                           target);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(testsupport::LinkTarget(target + "/F.framework/Resources"), "Versions/Current/Resources");
  EXPECT_EQ(testsupport::LinkTarget(target + "/F.framework/Versions/Current"), "A");
  EXPECT_EQ(testsupport::LinkTarget(target + "/dangling"), "no such file");
  EXPECT_EQ(testsupport::LinkTarget(target + "/blank"), "trailing blank ");
  // Resolves through all the links: "sub/up" leads to "F.framework", "Resources" to
  // "Versions/Current/Resources", and "Current" to "A", which ends at the one file that was
  // stored.
  EXPECT_EQ(ReadFile(target + "/sub/up/Resources/info"), "behind two links");
}

// The end record repeats the directory's size and offset beside its
// saturated count.
TEST(Install, ReadsZip64RecordsBesideAnEndRecordThatRepeatsThem) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  testsupport::UmaskScope umask(0);
  const auto run = Extract(neededZip64(), target);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(ReadFile(target + "/big/file"), "zip64 content");
  EXPECT_EQ(Mode(target + "/big/file"), 0640u);
  // The last name in the archive, so finding it shows that the list was read to its end.
  EXPECT_EQ(ReadFile(target + "/65534"), "");
}

TEST(Install, ReadsZip64RecordsBesideASaturatedEndRecord) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  // A copy, as the shared image must stay unpatched for the other tests.
  std::string image = neededZip64();
  const std::size_t end = image.size() - 22;
  // All ones in a 32-bit field send the reader to the ZIP64 record for the value. Together with
  // the count, which is 0xFFFF already, the end record now gives nothing of its own.
  testsupport::Put32(image, end + 12, 0xFFFFFFFF);  // directory size
  testsupport::Put32(image, end + 16, 0xFFFFFFFF);  // directory offset
  const auto run = Extract(image, target);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(ReadFile(target + "/big/file"), "zip64 content");
}

// ZIP64 records where 16 and 32 bits hold every value are records that a
// reader which ignores them reads otherwise.
TEST(Install, RefusesZip64RecordsTheArchiveDoesNotNeed) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  EXPECT_EQ(Extract(testsupport::MakeZip64("big/file", "zip64 content", 0640), target).error,
            "Error while reading zip file " + target +
                " (refused archive: entry \"big/file\" has a ZIP64 extra field with a value that 32 bits hold)");
  // Here the two end records agree, so the refusal rests on the entry's extra field and not on a
  // disagreement between them.
  EXPECT_EQ(Extract(zip64WithRepeatingEndRecord(), target).error,
            "Error while reading zip file " + target +
                " (refused archive: entry \"f\" has a ZIP64 extra field with a value that 32 bits hold)");
  EXPECT_FALSE(PathExists(target));
}

TEST(Install, ExtractsRawNamesUnchanged) {
  ScratchDir scratch;
  // The blank also ends the escape: a hex digit in its place would be taken into it. The byte 0xE9
  // followed by a blank is not valid UTF-8, so a conversion of the name would change or reject it.
  const std::string rawName = "caf\xe9 menu";
  const auto run = Extract(MakeZip({File(rawName, "y")}), scratch / "target");
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(ReadFile(scratch / ("target/" + rawName)), "y");
}

// Anything but a regular file or a link where an entry's file goes is
// refused: a pipe would keep the installation waiting for a reader forever.
TEST(Install, RefusesAPipeWhereAFileGoes) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  std::filesystem::create_directories(target);
  // The pipe is put in a target that is extracted into, not removed, so the entry "x" meets it.
  ASSERT_EQ(::mkfifo((target + "/x").c_str(), 0644), 0);
  const auto run = Extract(MakeZip({File("x", "data")}), target);
  EXPECT_EQ(run.error, "Couldn't create file x (Couldn't open file in write mode " + target + "/x (" + target +
                           "/x is neither a regular file nor a symbolic link))");
}

// With every directory opened relative to its parent, a target deeper than
// the longest path the system takes at once works like any other.
TEST(Install, ExtractsBelowTheLongestPathTheSystemTakes) {
  ScratchDir scratch;
  std::string deep = scratch.path();
  int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  const std::string element(200, 'd');
  // A turn adds 201 characters, a slash and a 200-character name, which is below the usual limit
  // of 255 for one name. The chain grows through descriptors because the whole path soon becomes
  // too long for mkdir or open.
  while (deep.size() < PATH_MAX + 200) {
    ASSERT_EQ(::mkdirat(fd, element.c_str(), 0755), 0);
    const int next = ::openat(fd, element.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    // Only the deepest folder stays open. It is the handle by which the results are looked up
    // after the extraction.
    fd = next;
    deep += "/" + element;
  }
  const auto run = Extract(MakeZip({Dir("a/"), File("a/f", "deep content", 0600), Link("a/l", "f")}), deep + "/target");
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.messages.size(), 3u);
  char target[16] = {};
  // The link's text "f" is one byte long. readlinkat adds no terminator.
  EXPECT_EQ(::readlinkat(fd, "target/a/l", target, sizeof target), 1);
  const int file = ::openat(fd, "target/a/f", O_RDONLY);
  char content[32] = {};
  EXPECT_EQ(::read(file, content, sizeof content), 12);
  // The 12 bytes read end in a zero only because the buffer was cleared beforehand.
  EXPECT_EQ(std::string(content), "deep content");
  ::close(file);
  ::close(fd);
  // The scratch folder goes through descriptors too.
  EXPECT_EQ(testsupport::RemoveTree(scratch / element), "");
}

// A process allowed fewer CPUs than the machine has (a container, taskset)
// writes its files on as many workers as it has CPUs, not one per core of
// the machine that would only share them.
class ThreadRecordingReader final : public common::Reader {
 public:
  // The mutex and the set belong to the test and are shared by all the readers it wraps, so both
  // must outlive them.
  ThreadRecordingReader(std::unique_ptr<common::Reader> inner, std::mutex& mutex, std::set<std::thread::id>& threads)
      : inner_(std::move(inner)), mutex_(mutex), threads_(threads) {}
  common::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    {
      // Held for the insertion only. Sleeping or reading under the lock would make the workers
      // wait for one another.
      std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
    }
    // Long enough that idle workers take the batches queued meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return inner_->Read(buffer);
  }

 private:
  std::unique_ptr<common::Reader> inner_;
  std::mutex& mutex_;
  std::set<std::thread::id>& threads_;
};

TEST(Install, WritesOnAsManyWorkersAsTheCpusTheProcessMayRunOn) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // With two CPUs or fewer, cutting the set down to two would change nothing, and the test could
  // not tell the process's CPUs from the machine's.
  if (CPU_COUNT(&allowed) < 3) GTEST_SKIP() << "the machine allows fewer than three CPUs";
  cpu_set_t two;
  CPU_ZERO(&two);
  // Takes the first two CPUs out of the allowed set, since others could be refused by
  // sched_setaffinity.
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two);
  }
  ScratchDir scratch;
  std::vector<ZipEntry> entries;
  // Enough small files, with at least a millisecond spent on each, that extra workers would get
  // some of them and show up in the set.
  for (int i = 0; i < 400; ++i) entries.push_back(File("f" + std::to_string(i), "content"));
  const std::string image = MakeZip(entries);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  installer::ExtractionHooks hooks;
  hooks.wrapReader = [&](std::size_t, std::unique_ptr<common::Reader> reader) -> std::unique_ptr<common::Reader> {
    return std::make_unique<ThreadRecordingReader>(std::move(reader), mutex, threads);
  };
  // Stays as it is if the thread below gives up early, so a run that never reached the
  // installation fails instead of passing with an empty set of errors.
  std::string error = "not run";
  // The workers inherit the affinity of the thread that starts them.
  std::thread restricted([&] {
    // An id of 0 means the calling thread, so the limit ends with this thread and the rest of the
    // test program keeps its CPUs.
    if (::sched_setaffinity(0, sizeof two, &two) != 0) return;
    rollback::Transaction transaction;
    if (testsupport::BeginOver(transaction, scratch / "target") != "") return;
    auto [path, err] = testsupport::InstallImage(image, scratch / "target", installer::ExistingTarget::ExtractInto, {},
                                                 transaction, hooks);
    error = err.Text();
    (void)transaction.Commit({});
  });
  // After the join the error and the set can be read without the lock.
  restricted.join();
  EXPECT_EQ(error, "");
  // At least one thread shows that the hook was used at all; the upper bound alone would hold for
  // an empty set.
  EXPECT_GE(threads.size(), 1u);
  EXPECT_LE(threads.size(), 2u) << "files were written on more threads than the process has CPUs";
}

}  // namespace
