#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_sink.h"
#include "common/error.h"
#include "common/reader.h"
#include "installer/callback.h"
#include "rollback/transaction.h"

// The installer's work on disk: extraction of a ZIP image held in memory, the
// two installation records and the probe for an earlier installation; what
// a failure leaves is undone by the transaction. Nothing here logs or shows
// anything: progress goes to the callback, failures come back as errors.
namespace installer {

// What Install does with whatever already stands at its target path.
enum class ExistingTarget {
  ExtractInto,  // the entries are written into it; what they do not replace stays
  Remove,       // it goes first (set aside by the transaction), a dangling link included
};

// Extracts the archive image (read in place, never copied) into path, a
// directory in or below the transaction's installation directory and reached
// from it by descriptors: its directories, regular files with their
// permission bits, and symbolic links, in central-directory order. Every
// change goes through the transaction, journaled first: whatever stood at
// path is set aside (ExistingTarget::Remove), the paths the entries create
// anew are this run's own, and an existing file that an entry replaces is
// kept until the installation ends. Returns path, or empty text and the first
// error; entries written before a failure stay until the transaction is
// undone. An entry or link target that would lead outside path is refused
// (see EntryTargetPath).
common::Result<std::string> Install(std::span<const std::uint8_t> fileContent, const std::string& path,
                                    ExistingTarget existing, const Callback& callback,
                                    rollback::Transaction& transaction);

// An archive image still to be decoded, as Install takes it to extract it
// while it is decoded.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;

  // The image's size and its tail, as recorded before the image is decoded:
  // its last bytes, from RecordedTailStart of the image on. An empty tail
  // when none was recorded.
  virtual std::uint64_t RecordedSize() const = 0;
  virtual std::span<const std::uint8_t> RecordedTail() const = 0;
  // Gives the image's bytes to sink, in order, and fails unless the image
  // decodes whole; when a tail is recorded, also unless the image is exactly
  // RecordedSize() long and ends in exactly those bytes. Called once.
  virtual common::Error Decode(common::ByteSink& sink) = 0;
};

// Install of an image decoded while it is extracted, on a thread of its own:
// the directory is read from the recorded tail before the first byte is
// decoded, each entry checked and written as its bytes arrive, and the image
// is never held whole (unless its entries lie out of directory order). The
// outcome is that of Install on the decoded image, with one exception: when
// the decoding fails, its error is the one returned, whatever else failed,
// and the entries written stay until the transaction is undone. A source
// without a tail, or with one that does not read as the directory, is
// decoded whole first.
common::Result<std::string> Install(ArchiveSource& source, const std::string& path, ExistingTarget existing,
                                    const Callback& callback, rollback::Transaction& transaction);

// Where an image's tail begins: the lowest offset that reading its central
// directory looks at, which is also where the bytes it may look at begin.
// Fails as Install's reading of the image would.
common::Result<std::uint64_t> RecordedTailStart(std::span<const std::uint8_t> image);

// The two records: one text, no line break, never left empty or partly
// written, written through the transaction (an earlier record is kept until
// the installation ends). A new one takes the mode its record set gives
// (launcherpath), or 0755 in the installation directory (beta_branch). On
// success the record's path; on failure empty text and the error of saving
// it ("Couldn't open file in write mode %s (%s)", say).
common::Result<std::string> SaveBetaBranchFile(const std::string& betaBranchName,
                                               const std::string& betaBranchFilePath,
                                               rollback::Transaction& transaction);
common::Result<std::string> SaveLauncherFile(const std::string& bootstrapperFilePath,
                                             const std::string& launcherpathRecord,
                                             rollback::Transaction& transaction);

// The installation path recorded in the launcherpath record when that path
// exists; empty text when there is no record or the path is gone; empty text
// and the read error when the record cannot be read (anything but a regular
// file of a path's length).
common::Result<std::string> FindExistingInstallation(const std::string& launcherpathRecord);

// Where reading an archive stopped: the entry (empty when the archive itself
// could not be opened) and the reader's error.
struct UnreadableEntry {
  std::string name;
  common::Error err;
};

// Reads the image with the reader Install uses, writing nothing: opens the
// archive, then every entry's stream in central-directory order (directories'
// too, which Install never opens) and reads each to its end, so that every
// check the reader makes is made: the directory, each local header, each
// entry's sizes and CRC-32. The first failure, or nothing when all of it
// reads.
std::optional<UnreadableEntry> ReadEveryEntry(std::span<const std::uint8_t> fileContent);

// One entry as the installer's reader reads it: what decides where it goes,
// what it becomes and which bytes it is made from.
struct ListedEntry {
  std::string name;  // the stored bytes
  std::uint8_t creatorSystem = 0;
  std::uint32_t externalAttributes = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t dataOffset = 0;  // where its stored data begins in the image
};

// ReadEveryEntry, and on success every entry as it was read, in
// central-directory order: what a second reader of the image must agree on.
common::Result<std::vector<ListedEntry>> ListEveryEntry(std::span<const std::uint8_t> fileContent);

// The target path an entry name gets inside path (joined and cleaned
// lexically), or an error when the name is absolute, leads outside path or
// cleans to path itself; the name alone decides (containment/containment.h).
// Every entry that Install writes passes through here.
common::Result<std::string> EntryTargetPath(const std::string& path, std::string_view entryName);

}  // namespace installer
