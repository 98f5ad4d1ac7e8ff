// Archives whose entries are damaged or cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "extraction.h"
#include "testsupport/extract.h"
#include "testsupport/files.h"
#include "testsupport/tables.h"

namespace {

using testsupport::File;
using testsupport::PathExists;
using testsupport::ScratchDir;

std::string pseudoRandom(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

off_t fileSize(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// An archive "first", "big", "later" whose "big" is patched after writing,
// in its central record and its local header alike.
struct DataCase {
  std::string name;
  std::string content;
  std::uint16_t method;
  std::function<void(std::string& image, std::size_t central, std::size_t local)> patch;
  std::string readerError;  // the error at the heart of the nested texts
  off_t maxWritten;         // the most of "big" that may reach the disk
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class DamagedEntryData : public testing::TestWithParam<DataCase> {};

TEST_P(DamagedEntryData, FailsTheFileAndStopsTheExtraction) {
  const DataCase& c = GetParam();
  ScratchDir scratch;
  const std::string target = scratch / "target";
  std::string image = testsupport::MakeZip({File("first", "1"), File("big", c.content, 0644, c.method), File("later", "3")});
  c.patch(image, testsupport::CentralRecord(image, "big"), testsupport::LocalHeader(image, "big"));

  const auto run = testsupport::Extract(image, target);
  EXPECT_EQ(run.error, "Couldn't create file big (Couldn't copy content of file " + target + "/big (" + c.readerError +
                           "))");
  EXPECT_EQ(run.messages, std::vector<std::string>{"File created: " + target + "/first"});
  EXPECT_TRUE(PathExists(target + "/big")) << "the partly written file stays";
  EXPECT_LE(fileSize(target + "/big"), c.maxWritten);
  EXPECT_FALSE(PathExists(target + "/later"));
}

const std::string kBig = pseudoRandom(600 * 1024, 7);  // more than one copy buffer
const std::string kZeros(1 << 20, '\0');               // deflates to a few hundred bytes

void flipCrc(std::string& image, std::size_t central, std::size_t local) {
  testsupport::Put32(image, central + testsupport::kCentralCrc, testsupport::Get32(image, central + testsupport::kCentralCrc) ^ 1);
  testsupport::Put32(image, local + testsupport::kLocalCrc, testsupport::Get32(image, local + testsupport::kLocalCrc) ^ 1);
}

std::function<void(std::string&, std::size_t, std::size_t)> recordSize(std::uint32_t size) {
  return [size](std::string& image, std::size_t central, std::size_t local) {
    testsupport::Put32(image, central + testsupport::kCentralSize, size);
    testsupport::Put32(image, local + testsupport::kLocalSize, size);
  };
}

std::string crcError(const std::string& content) {
  const std::string image = testsupport::MakeZip({File("big", content)});
  const std::uint32_t crc = testsupport::Get32(image, testsupport::CentralRecord(image, "big") + testsupport::kCentralCrc);
  char text[128];
  std::snprintf(text, sizeof text, "checksum error: the data's CRC-32 is %08x, the recorded one %08x", crc, crc ^ 1);
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedEntryData,
    testing::Values(
        DataCase{"CrcMismatchStored", kBig, testsupport::kStored, flipCrc, crcError(kBig), off_t(kBig.size())},
        DataCase{"CrcMismatchDeflated", kBig, testsupport::kDeflated, flipCrc, crcError(kBig), off_t(kBig.size())},
        DataCase{"MoreDataThanRecordedDeflated", kZeros, testsupport::kDeflated, recordSize(1000),
                 "entry data exceeds its recorded size of 1000 bytes", 1000},
        DataCase{"MoreDataThanRecordedStored", kBig, testsupport::kStored, recordSize(300000),
                 "entry data exceeds its recorded size of 300000 bytes", 300000},
        DataCase{"LessDataThanRecorded", kBig, testsupport::kDeflated, recordSize(kBig.size() + 5),
                 "entry data ends after 614400 of its recorded 614405 bytes", off_t(kBig.size())}),
    testsupport::CaseName());

// An archive "first", "bad", "later" whose "bad" cannot be opened.
struct OpenCase {
  std::string name;
  std::function<void(std::string& image)> patch;
  std::string readerError;  // "{L}" stands for the local header's offset
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class UnopenableEntry : public testing::TestWithParam<OpenCase> {};

TEST_P(UnopenableEntry, FailsAtOpeningIt) {
  const OpenCase& c = GetParam();
  ScratchDir scratch;
  const std::string target = scratch / "target";
  std::string image = testsupport::MakeZip({File("first", "1"), File("bad", "2"), File("later", "3")});
  const std::string offset = std::to_string(testsupport::LocalHeader(image, "bad"));
  c.patch(image);

  const auto run = testsupport::Extract(image, target);
  EXPECT_EQ(run.error, "Couldn't open zipped file bad (" + testsupport::Expand(c.readerError, {{"{L}", offset}}) + ")");
  EXPECT_EQ(run.messages, std::vector<std::string>{"File created: " + target + "/first"});
  EXPECT_FALSE(PathExists(target + "/bad"));
  EXPECT_FALSE(PathExists(target + "/later"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnopenableEntry,
    testing::Values(
        OpenCase{"DamagedLocalSignature",
                 [](std::string& image) { image[testsupport::LocalHeader(image, "bad") + 3] = 9; },
                 "damaged local header at offset {L}"},
        OpenCase{"LocalLengthsPastTheImage",
                 [](std::string& image) {
                   testsupport::Put16(image, testsupport::LocalHeader(image, "bad") + testsupport::kLocalNameLength, 0xFFFF);
                 },
                 "damaged local header at offset {L}: the data runs past the image"},
        OpenCase{"UnsupportedMethod",
                 [](std::string& image) {
                   testsupport::Put16(image, testsupport::CentralRecord(image, "bad") + testsupport::kCentralMethod, 12);
                 },
                 "unsupported compression method 12"},
        OpenCase{"Encrypted",
                 [](std::string& image) { testsupport::Put16(image, testsupport::CentralRecord(image, "bad") + testsupport::kCentralFlags, 1); },
                 "encrypted entries are not supported"},
        // The local header must describe the entry the central record does.
        OpenCase{"LocalNameDiffers",
                 [](std::string& image) { image[testsupport::LocalHeader(image, "bad") + 32] = 'x'; },
                 "damaged local header at offset {L}: its name \"bax\" differs from the central record's \"bad\""},
        OpenCase{"LocalMethodDiffers",
                 [](std::string& image) {
                   testsupport::Put16(image, testsupport::LocalHeader(image, "bad") + testsupport::kLocalMethod, 0);
                 },
                 "damaged local header at offset {L}: its compression method 0 differs from the central record's 8"},
        OpenCase{"LocalCrcDiffers",
                 [](std::string& image) {
                   testsupport::Put32(image, testsupport::LocalHeader(image, "bad") + testsupport::kLocalCrc, 0x12345678);
                 },
                 "damaged local header at offset {L}: its CRC-32 12345678 differs from the central record's 1ad5be0d"},
        OpenCase{"LocalSizeDiffers",
                 [](std::string& image) {
                   testsupport::Put32(image, testsupport::LocalHeader(image, "bad") + testsupport::kLocalSize, 2);
                 },
                 "damaged local header at offset {L}: its sizes (3 compressed, 2 uncompressed) differ from the central "
                 "record's (3, 1)"},
        OpenCase{"LocalCompressedSizeDiffers",
                 [](std::string& image) {
                   testsupport::Put32(image, testsupport::LocalHeader(image, "bad") + testsupport::kLocalCompressedSize, 2);
                 },
                 "damaged local header at offset {L}: its sizes (2 compressed, 1 uncompressed) differ from the central "
                 "record's (3, 1)"},
        // A longer local extra field than the room the entry has: the data
        // would be taken from the next entry. (With a data descriptor the
        // local sizes are not compared, so the extra field is not read.)
        OpenCase{"DataRunsIntoTheNextEntry",
                 [](std::string& image) {
                   testsupport::WithDataDescriptor(image, "bad");
                   testsupport::Put16(image, testsupport::LocalHeader(image, "bad") + testsupport::kLocalExtraLength, 40);
                 },
                 "damaged local header at offset {L}: the data runs into the next entry"}),
    testsupport::CaseName());

TEST(UnopenableEntry, LastDataRunningIntoTheCentralDirectoryFails) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  std::string image = testsupport::MakeZip({File("first", "1"), File("last", "2")});
  testsupport::WithDataDescriptor(image, "last");
  const std::size_t local = testsupport::LocalHeader(image, "last");
  testsupport::Put16(image, local + testsupport::kLocalExtraLength, 10);

  const auto run = testsupport::Extract(image, target);
  EXPECT_EQ(run.error, "Couldn't open zipped file last (damaged local header at offset " + std::to_string(local) +
                           ": the data runs into the central directory)");
  EXPECT_FALSE(PathExists(target + "/last"));
}

// Every single damaged byte and every cut of a small archive: the extraction
// succeeds or fails with one of its own texts, never writes beside the
// target, and (under the sanitizers) never reads outside the image.
TEST(DamagedArchive, NoFlippedByteOrCutLeadsAstray) {
  const std::string image = testsupport::MakeZip({testsupport::Dir("d/"), File("d/stored", "stored text", 0600, testsupport::kStored),
                                              File("d/deflated", std::string(300, 'z')), testsupport::Link("d/l", "stored")});
  ScratchDir scratch;
  testsupport::WriteFile(scratch / "sentinel", "precious");
  const std::vector<std::string> knownTexts = {"Error while reading zip file ", "Couldn't open zipped file ",
                                               "Couldn't create file ", "Couldn't create symlink to "};
  std::vector<std::string> damaged;
  for (std::size_t at = 0; at < image.size(); ++at) {
    std::string flipped = image;
    flipped[at] = static_cast<char>(flipped[at] ^ 0xFF);
    damaged.push_back(std::move(flipped));
    damaged.push_back(image.substr(0, at));
  }
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const std::string target = scratch / "target";
    const auto run = testsupport::Extract(damaged[i], target);
    if (!run.error.empty()) {
      const bool known = std::any_of(knownTexts.begin(), knownTexts.end(),
                                     [&](const std::string& text) { return run.error.starts_with(text); });
      EXPECT_TRUE(known) << "variant " << i << ": " << run.error;
    }
    std::filesystem::remove_all(target);
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1) << "variant " << i;
  }
  EXPECT_EQ(testsupport::ReadFile(scratch / "sentinel"), "precious");
}

}  // namespace

namespace {

// A stream that gives nothing until it is let go.
class HeldReader final : public common::Reader {
 public:
  HeldReader(std::unique_ptr<common::Reader> inner, std::mutex& mutex, std::condition_variable& released,
             const bool& release)
      : inner_(std::move(inner)), mutex_(mutex), released_(released), release_(release) {}

  common::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return release_; });
    }
    return inner_->Read(buffer);
  }

 private:
  std::unique_ptr<common::Reader> inner_;
  std::mutex& mutex_;
  std::condition_variable& released_;
  const bool& release_;
};

// Entries after a failing file are prepared while its data is still being
// decoded on a worker: directories, links and files of their own. The failing
// file is held on its worker until every later entry has been prepared, so
// that all of them have made something. The outcome must all the same be that
// of extracting the entries one after the other: the messages of the entries
// before the failing one, its error, and nothing on disk of the entries after
// it.
TEST(DamagedEntryData, LaterEntriesLeaveNothingWhenAnEarlierFileFails) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  testsupport::UmaskScope umask(022);
  std::vector<testsupport::ZipEntry> entries = {testsupport::Dir("a/"), File("a/first", "1"), File("a/slow", kBig)};
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    entries.push_back(testsupport::Dir("later" + n + "/"));
    entries.push_back(File("later" + n + "/file", "after the failing one"));
    entries.push_back(testsupport::Link("later" + n + "/link", "file"));
    entries.push_back(File("deep" + n + "/made/as/parents", pseudoRandom(64 * 1024, static_cast<unsigned>(i))));
  }
  std::string image = testsupport::MakeZip(entries);
  flipCrc(image, testsupport::CentralRecord(image, "a/slow"), testsupport::LocalHeader(image, "a/slow"));

  constexpr std::size_t kSlow = 2;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::size_t preparedLater = 0;
  installer::ExtractionHooks hooks;
  hooks.wrapReader = [&](std::size_t index, std::unique_ptr<common::Reader> reader) -> std::unique_ptr<common::Reader> {
    if (index != kSlow) return reader;
    return std::make_unique<HeldReader>(std::move(reader), mutex, released, release);
  };
  hooks.prepared = [&](std::size_t index) {
    if (index > kSlow) ++preparedLater;
    if (index + 1 == entries.size()) {
      std::lock_guard lock(mutex);
      release = true;
      released.notify_all();
    }
  };
  // An arriving image is held whole here: the slow file's worker waits until
  // every entry after it is prepared, which a ring would not let happen.
  hooks.windows = std::numeric_limits<std::size_t>::max();
  std::vector<std::string> messages;
  rollback::Transaction transaction;
  ASSERT_EQ(testsupport::BeginOver(transaction, target), "");
  auto [path, err] = testsupport::InstallImage(
      image, target, installer::ExistingTarget::ExtractInto,
      [&](const std::string& message) { messages.push_back(message); }, transaction, hooks);
  EXPECT_FALSE(transaction.Commit({}));
  EXPECT_EQ(preparedLater, entries.size() - kSlow - 1) << "every later entry was prepared before the failure";
  EXPECT_TRUE(err.Text().starts_with("Couldn't create file a/slow (Couldn't copy content of file " + target +
                                     "/a/slow (checksum error:"))
      << err.Text();
  EXPECT_EQ(messages, (std::vector<std::string>{"Directory created: " + target + "/a ",
                                                "File created: " + target + "/a/first"}));
  EXPECT_EQ(testsupport::ListTree(target), (std::vector<std::string>{"d 0755 a", "f 0644 a/first", "f 0644 a/slow"}))
      << "what the entries after the failing one made in the meantime is gone";
}

// Files that stand already are replaced only once every entry before them is
// done, by whichever worker writes them: while an earlier file is still being
// decoded, and then fails, none of them is touched, however long the later
// entries have been ready.
TEST(DamagedEntryData, FilesThatStandAlreadyAreNotReplacedAfterAnEarlierFailure) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  std::vector<testsupport::ZipEntry> earlier;
  std::vector<testsupport::ZipEntry> entries = {File("slow", kBig)};
  for (int i = 0; i < 60; ++i) {
    earlier.push_back(File("file" + std::to_string(i), "earlier"));
    entries.push_back(File("file" + std::to_string(i), "replacement"));
  }
  ASSERT_EQ(testsupport::Extract(testsupport::MakeZip(earlier), target).error, "");
  std::string image = testsupport::MakeZip(entries);
  flipCrc(image, testsupport::CentralRecord(image, "slow"), testsupport::LocalHeader(image, "slow"));

  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  installer::ExtractionHooks hooks;
  hooks.wrapReader = [&](std::size_t index, std::unique_ptr<common::Reader> reader) -> std::unique_ptr<common::Reader> {
    if (index != 0) return reader;
    return std::make_unique<HeldReader>(std::move(reader), mutex, released, release);
  };
  hooks.prepared = [&](std::size_t index) {
    if (index + 1 < entries.size()) return;
    // Every later file has been handed to a worker a while ago.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mutex);
    release = true;
    released.notify_all();
  };
  hooks.windows = std::numeric_limits<std::size_t>::max();  // arriving: held whole, as above
  rollback::Transaction transaction;
  ASSERT_EQ(testsupport::BeginOver(transaction, target), "");
  auto [path, err] =
      testsupport::InstallImage(image, target, installer::ExistingTarget::ExtractInto, {}, transaction, hooks);
  EXPECT_FALSE(transaction.Commit({}));
  EXPECT_TRUE(err.Text().starts_with("Couldn't create file slow (")) << err.Text();
  for (int i = 0; i < 60; ++i) EXPECT_EQ(testsupport::ReadFile(target + "/file" + std::to_string(i)), "earlier") << i;
}

// A stream that counts the reads made of it.
class CountedReader final : public common::Reader {
 public:
  CountedReader(std::unique_ptr<common::Reader> inner, std::atomic<int>& reads) : inner_(std::move(inner)), reads_(reads) {}
  common::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    ++reads_;
    return inner_->Read(buffer);
  }

 private:
  std::unique_ptr<common::Reader> inner_;
  std::atomic<int>& reads_;
};

// Every file after a failing one is held until the failure is recorded;
// then the workers may finish the one each holds, but no file queued behind
// them is decoded any more: it would only be removed again.
TEST(DamagedEntryData, FilesQueuedAfterAFailureAreNotDecoded) {
  ScratchDir scratch;
  const std::string target = scratch / "target";
  std::vector<testsupport::ZipEntry> entries = {File("first", "1"), File("bad", "2")};
  constexpr int kLater = 200;
  for (int i = 0; i < kLater; ++i) entries.push_back(File("later" + std::to_string(i), "3"));
  std::string image = testsupport::MakeZip(entries);
  flipCrc(image, testsupport::CentralRecord(image, "bad"), testsupport::LocalHeader(image, "bad"));

  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> laterReads = 0;
  installer::ExtractionHooks hooks;
  hooks.wrapReader = [&](std::size_t index, std::unique_ptr<common::Reader> reader) -> std::unique_ptr<common::Reader> {
    if (index <= 1) return reader;
    return std::make_unique<HeldReader>(std::make_unique<CountedReader>(std::move(reader), laterReads), mutex,
                                        released, release);
  };
  hooks.failed = [&](std::size_t) {
    std::lock_guard lock(mutex);
    release = true;
    released.notify_all();
  };
  rollback::Transaction transaction;
  ASSERT_EQ(testsupport::BeginOver(transaction, target), "");
  auto [path, err] =
      testsupport::InstallImage(image, target, installer::ExistingTarget::ExtractInto, {}, transaction, hooks);
  EXPECT_FALSE(transaction.Commit({}));
  EXPECT_TRUE(err.Text().starts_with("Couldn't create file bad (")) << err.Text();
  // Each later file takes two reads, its data and the end of its stream.
  EXPECT_LE(laterReads.load(), 2 * static_cast<int>(std::thread::hardware_concurrency()))
      << "only the files already being written when the failure came";
  EXPECT_EQ(testsupport::ListTree(target), (std::vector<std::string>{"f 0644 bad", "f 0644 first"}));
}

}  // namespace
