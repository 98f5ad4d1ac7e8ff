// An image extracted while it arrives: the ring it arrives through, and
// what Install makes of an image that comes late, out of order or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "extraction.h"
#include "image_bytes.h"
#include "testsupport/extract.h"
#include "testsupport/files.h"
#include "testsupport/zip.h"

namespace {

using installer::ImageBytes;
using installer::ImageRange;
using testsupport::File;
using testsupport::ScratchDir;

using namespace std::chrono_literals;

std::string pseudoRandom(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Hands bytes to the ring's sink in pieces of 1000, on a thread of its own.
class Decoder {
 public:
  Decoder(ImageBytes& image, std::string bytes) : image_(image), bytes_(std::move(bytes)) {
    thread_ = std::thread([this] {
      for (std::size_t at = 0; at < bytes_.size();) {
        const std::span<std::uint8_t> room = image_.Sink().Room();
        const std::size_t count = std::min({room.size(), bytes_.size() - at, std::size_t{1000}});
        std::copy_n(bytes_.data() + at, count, room.data());
        image_.Sink().Advance(count);
        at += count;
      }
      image_.End();
      finished_ = true;
    });
  }
  ~Decoder() { thread_.join(); }

  // Whether it gets through all its bytes within a second.
  bool Finishes() const {
    for (int waited = 0; waited < 1000 && !finished_; ++waited) std::this_thread::sleep_for(1ms);
    return finished_;
  }

 private:
  ImageBytes& image_;
  const std::string bytes_;
  std::atomic<bool> finished_ = false;
  std::thread thread_;
};

// Whether the bytes before end arrive within a second.
bool arrives(const ImageBytes& image, std::uint64_t end) {
  for (int waited = 0; waited < 1000 && !image.Arrived(end); ++waited) std::this_thread::sleep_for(1ms);
  return image.Arrived(end);
}

// Whether they are still missing a little while later: the decoder waits.
bool staysAway(const ImageBytes& image, std::uint64_t end) {
  std::this_thread::sleep_for(50ms);
  return !image.Arrived(end);
}

std::string read(ImageBytes& image, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  const common::Error err = image.Copy(offset, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  EXPECT_FALSE(err) << err.Text();
  return out;
}

constexpr std::size_t kWindow = 4096;

// The decoder never runs more than a ring ahead of the slowest reader: what
// that reader holds is not overwritten, and as it moves on, the rest comes.
TEST(Ring, TheDecoderWaitsARingAheadOfTheSlowestReader) {
  const std::string bytes = pseudoRandom(16 * kWindow, 1);
  ImageBytes image(bytes.size(), kWindow, 4);
  image.Claim({0, bytes.size()});
  ImageBytes::Lease lease(image, {0, bytes.size()});
  Decoder decoder(image, bytes);

  ASSERT_TRUE(arrives(image, 4 * kWindow));
  EXPECT_TRUE(staysAway(image, 4 * kWindow + 1));
  EXPECT_EQ(read(image, 0, 2 * kWindow), bytes.substr(0, 2 * kWindow));
  lease.Pass(2 * kWindow);
  ASSERT_TRUE(arrives(image, 6 * kWindow));
  EXPECT_TRUE(staysAway(image, 6 * kWindow + 1));
  // Read to the end, letting go as it goes: every byte is the one decoded.
  for (std::uint64_t at = 2 * kWindow; at < bytes.size(); at += kWindow) {
    ASSERT_EQ(read(image, at, kWindow), bytes.substr(at, kWindow)) << "at " << at;
    lease.Pass(at + kWindow);
  }
}

// Windows no reader claimed, and a lease that ends unread, hold nothing up;
// claims never leased hold the decoder until the ring drains.
TEST(Ring, WhatNoReaderHoldsNeverStopsTheDecoder) {
  const std::string bytes = pseudoRandom(20 * kWindow, 2);
  ImageBytes image(bytes.size(), kWindow, 4);
  image.Claim({2 * kWindow, 3 * kWindow});
  image.Claim({8 * kWindow, 9 * kWindow});
  image.Claim({12 * kWindow, 13 * kWindow});
  Decoder decoder(image, bytes);
  ASSERT_TRUE(arrives(image, 6 * kWindow));  // the third window's slot is still held
  EXPECT_TRUE(staysAway(image, 6 * kWindow + 1));
  { ImageBytes::Lease unread(image, {2 * kWindow, 3 * kWindow}); }
  ASSERT_TRUE(arrives(image, 12 * kWindow));
  ImageBytes::Lease held(image, {8 * kWindow, 9 * kWindow});
  EXPECT_EQ(read(image, 8 * kWindow, kWindow), bytes.substr(8 * kWindow, kWindow));
  EXPECT_TRUE(staysAway(image, 12 * kWindow + 1));
  EXPECT_FALSE(decoder.Finishes());
  image.Drain();  // the claim at 12 windows is never leased
  EXPECT_TRUE(decoder.Finishes());
}

// Bytes that never come fail their reader once decoding ends; those that
// came are read all the same. An image held whole ends at its size.
TEST(Ring, BytesThatNeverComeFailTheirReader) {
  ImageBytes image(10 * kWindow, kWindow, 4);
  image.Claim({0, 10 * kWindow});
  ImageBytes::Lease lease(image, {0, 10 * kWindow});
  { Decoder decoder(image, pseudoRandom(kWindow + 10, 3)); }
  EXPECT_EQ(read(image, kWindow, 10), pseudoRandom(kWindow + 10, 3).substr(kWindow));
  auto [missing, err] = image.Next(kWindow + 10, 1);
  EXPECT_EQ(err.Text(), "the archive's bytes stop before offset 4106");

  const std::string whole = "whole";
  ImageBytes held(testsupport::Bytes(whole));
  EXPECT_TRUE(held.Arrived(5));
  EXPECT_EQ(held.Next(5, 1).err.Text(), "the archive ends before offset 5");
}

// A source that gives the image up to `stop` bytes, then fails as a damaged
// member does; it may first give the whole image.
class FailingSource final : public installer::ArchiveSource {
 public:
  FailingSource(std::string image, std::size_t stop) : arriving_(image), size_(image.size()), stop_(stop) {
    image_ = std::move(image);
  }
  std::uint64_t RecordedSize() const override { return size_; }
  std::span<const std::uint8_t> RecordedTail() const override { return arriving_.RecordedTail(); }
  common::Error Decode(common::ByteSink& sink) override {
    for (std::size_t at = 0; at < stop_;) {
      const std::span<std::uint8_t> room = sink.Room();
      const std::size_t count = std::min(room.size(), stop_ - at);
      std::copy_n(image_.data() + at, count, room.data());
      sink.Advance(count);
      at += count;
    }
    return common::Error("the member is damaged");
  }

 private:
  testsupport::ArrivingImage arriving_;
  std::string image_;
  std::uint64_t size_;
  std::size_t stop_;
};

struct Outcome {
  std::string error;
  std::vector<std::string> messages;
  std::vector<std::string> tree;
};

Outcome installFrom(installer::ArchiveSource& source, const std::string& target,
                    const installer::ExtractionHooks& hooks = {}) {
  Outcome outcome;
  rollback::Transaction transaction;
  EXPECT_EQ(testsupport::BeginOver(transaction, target), "");
  auto [path, err] = installer::installWithHooks(
      source, target, false, [&](const std::string& message) { outcome.messages.push_back(message); }, transaction,
      hooks);
  EXPECT_FALSE(transaction.Commit({}));
  outcome.error = err.Text();
  outcome.tree = testsupport::PathExists(target) ? testsupport::ListTreeWithContents(target) : std::vector<std::string>{};
  return outcome;
}

Outcome installWhole(const std::string& image, const std::string& target) {
  Outcome outcome;
  rollback::Transaction transaction;
  EXPECT_EQ(testsupport::BeginOver(transaction, target), "");
  auto [path, err] = installer::Install(testsupport::Bytes(image), target, installer::ExistingTarget::ExtractInto,
                                        [&](const std::string& message) { outcome.messages.push_back(message); },
                                        transaction);
  EXPECT_FALSE(transaction.Commit({}));
  outcome.error = err.Text();
  outcome.tree = testsupport::ListTreeWithContents(target);
  return outcome;
}

// Larger than the installer's own ring many times over, with files larger
// than the ring and many small ones between them: the outcome is the one of
// the image held whole.
TEST(Arriving, AnImageLargerThanItsRingIsExtractedAsIfHeldWhole) {
  std::vector<testsupport::ZipEntry> entries;
  for (int i = 0; i < 3; ++i) {
    entries.push_back(File("big" + std::to_string(i), pseudoRandom(20u << 20, static_cast<unsigned>(i)), 0644,
                           i == 1 ? testsupport::kStored : testsupport::kDeflated));
    for (int j = 0; j < 200; ++j) {
      entries.push_back(File("small" + std::to_string(i) + "/" + std::to_string(j), pseudoRandom(3000, j)));
    }
  }
  const std::string image = testsupport::MakeZip(entries);
  ScratchDir scratch;
  testsupport::ArrivingImage arriving(image);
  const Outcome streamed = installFrom(arriving, scratch / "arriving");
  const Outcome whole = installWhole(image, scratch / "whole");
  EXPECT_EQ(streamed.error, "");
  EXPECT_EQ(streamed.tree, whole.tree);
  EXPECT_EQ(streamed.messages.size(), whole.messages.size());
}

// The central directory may list entries in another order than their data
// lie in: such an image is held whole as it arrives, and read wherever its
// entries lie.
TEST(Arriving, EntriesListedOutOfTheirDataOrderAreReadWhereverTheyLie) {
  std::vector<testsupport::ZipEntry> entries;
  for (int i = 0; i < 30; ++i) entries.push_back(File("file" + std::to_string(i), pseudoRandom(9000, i)));
  std::string image = testsupport::MakeZip(entries);
  // The directory's records reversed: each is 46 bytes and its name.
  const std::size_t first = testsupport::CentralRecord(image, "file0");
  const std::size_t end = image.size() - 22;
  std::vector<std::string> records;
  for (std::size_t at = first; at < end;) {
    const std::size_t length = 46 + (static_cast<unsigned char>(image[at + 28]) | image[at + 29] << 8);
    records.push_back(image.substr(at, length));
    at += length;
  }
  std::string reversed;
  for (auto record = records.rbegin(); record != records.rend(); ++record) reversed += *record;
  image.replace(first, end - first, reversed);

  ScratchDir scratch;
  testsupport::ArrivingImage arriving(image);
  const Outcome streamed = installFrom(arriving, scratch / "arriving", testsupport::SmallRing());
  const Outcome whole = installWhole(image, scratch / "whole");
  EXPECT_EQ(streamed.error, "");
  EXPECT_EQ(streamed.messages.front(), "File created: " + (scratch / "arriving") + "/file29");
  EXPECT_EQ(streamed.tree, whole.tree);
}

// A member damaged on the way: its error is the one returned, whatever the
// entries it no longer reached made of it, and what was written before
// stays until the transaction is undone.
TEST(Arriving, TheDecodingsErrorComesFirst) {
  std::vector<testsupport::ZipEntry> entries;
  for (int i = 0; i < 40; ++i) entries.push_back(File("file" + std::to_string(i), pseudoRandom(5000, i)));
  const std::string image = testsupport::MakeZip(entries);
  const std::size_t half = testsupport::LocalHeader(image, "file20") + 100;
  for (const std::size_t stop : {std::size_t{0}, half, image.size()}) {
    SCOPED_TRACE("the member fails after " + std::to_string(stop) + " bytes");
    ScratchDir scratch;
    FailingSource source(image, stop);
    const Outcome outcome = installFrom(source, scratch / "target", testsupport::SmallRing());
    EXPECT_EQ(outcome.error, "the member is damaged");
    const std::size_t written = stop == 0 ? 0 : stop == half ? 20 : 40;
    EXPECT_EQ(outcome.messages.size(), written);
    for (std::size_t i = 0; i < written; ++i) {
      EXPECT_EQ(testsupport::ReadFile(scratch / ("target/file" + std::to_string(i))),
                pseudoRandom(5000, static_cast<unsigned>(i)));
    }
    if (stop == image.size()) {
      EXPECT_EQ(outcome.tree.size(), 40u);
    }
  }
}

}  // namespace
