#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "installer/callback.h"
#include "installer/installer.h"
#include "common/reader.h"
#include "rollback/transaction.h"

// Install with what only tests need (internal): a say in the moment an
// entry's data is decoded, so that a test can hold a file on its worker
// until the entries after it are prepared and show that the outcome is the
// one-thread one whatever the threads' timing; and the size of the ring an
// arriving image is read through, so that a small image wraps it too.
namespace installer {

struct ExtractionHooks {
  // Given each file's content stream before it is handed to a worker; what
  // it returns is decoded instead.
  std::function<std::unique_ptr<common::Reader>(std::size_t index, std::unique_ptr<common::Reader> reader)> wrapReader;
  // Called on the preparing thread after each entry is prepared.
  std::function<void(std::size_t index)> prepared;
  // Called, on any thread, once an entry's failure is recorded.
  std::function<void(std::size_t index)> failed;
  // The ring of an arriving image: its windows' size and number (0: the
  // installer's own).
  std::size_t windowSize = 0;
  std::size_t windows = 0;
};

// How many files are written at once: one worker for each CPU the calling
// thread may run on.
unsigned usableCpus();

common::Result<std::string> installWithHooks(std::span<const std::uint8_t> fileContent, const std::string& path,
                                             bool allowRemove, const Callback& callback,
                                             rollback::Transaction& transaction, const ExtractionHooks& hooks);
// ReadEveryEntry of an image read as it arrives, as Install(source) reads it:
// a decoding failure is the outcome, with no entry named.
std::optional<UnreadableEntry> readEveryEntryArriving(ArchiveSource& source, const ExtractionHooks& hooks);

common::Result<std::string> installWithHooks(ArchiveSource& source, const std::string& path, bool allowRemove,
                                             const Callback& callback, rollback::Transaction& transaction,
                                             const ExtractionHooks& hooks);

}  // namespace installer
