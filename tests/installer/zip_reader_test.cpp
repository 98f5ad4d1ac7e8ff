// The reader's refusals of entries that one reader could read otherwise than
// the next, through ReadEveryEntry: what Install meets when it opens and
// streams an entry, and what the build-time payload check runs.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "installer/installer.h"
#include "testsupport/extract.h"
#include "testsupport/files.h"
#include "testsupport/tables.h"
#include "testsupport/zip.h"

namespace {

using testsupport::File;
using testsupport::ZipEntry;

struct ReaderCase {
  std::string name;
  std::vector<ZipEntry> entries;
  std::function<void(std::string& image)> patch;  // nothing when empty
  std::string entry;  // the entry the failure names; "" when every entry reads
  std::string error;  // the reader's error, "{L}" standing for that entry's local header offset
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class ReadingEveryEntry : public testing::TestWithParam<ReaderCase> {};

TEST_P(ReadingEveryEntry, RefusesWhatAnotherReaderCouldReadOtherwise) {
  const ReaderCase& c = GetParam();
  std::string image = testsupport::MakeZip(c.entries);
  if (c.patch) c.patch(image);
  const std::optional<installer::UnreadableEntry> unreadable = testsupport::ReadEveryEntry(image);
  if (c.entry.empty()) {
    EXPECT_FALSE(unreadable) << unreadable->name << ": " << unreadable->err.Text();
    return;
  }
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->name, c.entry);
  const std::string offset = std::to_string(testsupport::LocalHeader(image, c.entry));
  EXPECT_EQ(unreadable->err.Text(), testsupport::Expand(c.error, {{"{L}", offset}}));
}

std::string pseudoRandom(std::size_t size) {
  std::mt19937 generator(11);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// "first" and then `bad`.
std::vector<ZipEntry> after(ZipEntry bad) { return {File("first", "1"), std::move(bad)}; }

std::function<void(std::string&)> put16(bool central, std::size_t field, std::uint16_t value) {
  return [=](std::string& image) {
    const std::size_t record = central ? testsupport::CentralRecord(image, "bad") : testsupport::LocalHeader(image, "bad");
    testsupport::Put16(image, record + field, value);
  };
}

ZipEntry withTrailingData(ZipEntry entry, std::string trailing) {
  entry.trailingData = std::move(trailing);
  return entry;
}

const std::string kText = "the same line, over and over\n";

INSTANTIATE_TEST_SUITE_P(
    Entries, ReadingEveryEntry,
    testing::Values(
        // A reader that trusts the local header sees another entry than one
        // that trusts the central record: UTF-8 names, a data descriptor, an
        // encryption bit.
        ReaderCase{"LocalFlagsDiffer", after(File("bad", kText)),
                   put16(false, testsupport::kLocalFlags, 0x0800), "bad",
                   "damaged local header at offset {L}: its flags 0x0800 differ from the central record's 0x0000"},
        ReaderCase{"DataDescriptorInTheCentralRecordOnly", after(File("bad", kText)),
                   put16(true, testsupport::kCentralFlags, 0x0008), "bad",
                   "damaged local header at offset {L}: its flags 0x0000 differ from the central record's 0x0008"},
        ReaderCase{"LocalVersionNeededDiffers", after(File("bad", kText)),
                   put16(false, testsupport::kLocalVersionNeeded, 45), "bad",
                   "damaged local header at offset {L}: its version needed to extract 45 differs from the central "
                   "record's 20"},
        // Bytes after the deflate stream's end, within the compressed size:
        // a reader that inflates ignores them, one that copies the stored
        // data (or a second stream) does not.
        ReaderCase{"BytesAfterTheDeflateStream", after(withTrailingData(File("bad", kText), "hidden")), {}, "bad",
                   "compressed data has 6 bytes after its end"},
        ReaderCase{"OneByteAfterTheDeflateStream", after(withTrailingData(File("bad", ""), std::string(1, '\0'))), {},
                   "bad", "compressed data has 1 bytes after its end"},
        ReaderCase{"BytesAfterALargeDeflateStream",
                   after(withTrailingData(File("bad", pseudoRandom(700 * 1024)), "PK\x03\x04")), {}, "bad",
                   "compressed data has 4 bytes after its end"},
        // What the decoder reads ahead it hands back: a stream that takes up
        // its compressed size exactly reads, whatever its length.
        ReaderCase{"EmptyDeflateStream", after(File("empty", "")), {}, "", ""},
        ReaderCase{"ShortDeflateStream", after(File("short", "x")), {}, "", ""},
        ReaderCase{"LargeDeflateStream", after(File("large", pseudoRandom(700 * 1024))), {}, "", ""},
        ReaderCase{"RepetitiveDeflateStream", after(File("repetitive", std::string(3 << 20, 'z'))), {}, "", ""},
        ReaderCase{"StoredEntry", after(File("stored", kText, 0644, testsupport::kStored)), {}, "", ""}),
    testsupport::CaseName());

// The fuzzers' seeds named after these hazards hold them.
struct SeedCase {
  std::string name;
  std::string seed;   // in fuzz/corpus/extraction
  std::string entry;  // "" for the archive itself
  std::string error;
};

void PrintTo(const SeedCase& c, std::ostream* os) { *os << c.seed; }

class HazardSeed : public testing::TestWithParam<SeedCase> {};

TEST_P(HazardSeed, IsRefusedForItsHazard) {
  const SeedCase& c = GetParam();
  const std::string image = testsupport::ReadFile(std::string(EXTRACTION_SEEDS_DIR) + "/" + c.seed);
  const std::optional<installer::UnreadableEntry> unreadable = testsupport::ReadEveryEntry(image);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->name, c.entry);
  EXPECT_EQ(unreadable->err.Text(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, HazardSeed,
    testing::Values(
        SeedCase{"GapBeforeTheEndRecord", "directory_gap_before_end_record.zip", "",
                 "damaged archive: 64 bytes lie between the central directory and the end of central directory "
                 "record"},
        SeedCase{"Zip64EndRecordDisagreeing", "zip64_end_record_disagreeing.zip", "",
                 "damaged archive: the end of central directory record and the ZIP64 one disagree on the central "
                 "directory's offset (0 and 71)"},
        SeedCase{"LocalHeaderFlagsDiffer", "local_header_flags_differ.zip", "utf8-in-the-local-header-only",
                 "damaged local header at offset 38: its flags 0x0800 differ from the central record's 0x0000"},
        SeedCase{"LocalHeaderVersionDiffers", "local_header_version_differs.zip", "f",
                 "damaged local header at offset 0: its version needed to extract 45 differs from the central "
                 "record's 20"},
        SeedCase{"BytesAfterTheDeflateStream", "bytes_after_deflate_stream.zip", "f",
                 "compressed data has 6 bytes after its end"}),
    testsupport::CaseName());

}  // namespace
