#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// The journal of one installation: what it is about to do, written before it
// does it, so that the next run can undo a run that was killed. The journal
// trusts nothing it reads back: every record carries its length and a
// CRC-32C that covers the journal's random nonce, and the first record that
// fails either is the journal's torn end; every path in a record is checked
// like an archive entry's name before anything is done with it. A journal
// holds no absolute path: each path is relative to one of the run's roots.
namespace rollback {

// The hidden names of this installer's own, all under one reserved prefix
// that no archive entry may use.
inline constexpr std::string_view kFolderPrefix = ".launcher-installer-rollback-";
inline constexpr std::string_view kUnfinishedPrefix = ".launcher-installer-unfinished-";
inline constexpr std::string_view kIgnoredPrefix = ".launcher-installer-ignored-";
inline constexpr std::string_view kTemporaryPrefix = ".launcher-installer-new-";
inline constexpr std::string_view kKeptPrefix = ".launcher-installer-old-";
inline constexpr std::string_view kLockName = ".launcher-installer-lock";
inline constexpr std::string_view kJournalName = "journal";
inline constexpr std::string_view kAsidePrefix = "aside-";  // in the journal's folder
inline constexpr std::string_view kCopyPrefix = "copy-";    // in the journal's folder

// Where a journaled path lies.
enum class Root : std::uint8_t {
  Installation = 'I',  // below the installation directory
  Records = 'R',       // the launcherpath record, in the records' directory
};

// A hidden name: prefix and eight random hexadecimal digits.
std::string RandomName(std::string_view prefix);

// A new name for a temporary or kept file of a root: the kind's prefix and
// eight random hexadecimal digits; beside the launcherpath record, whose
// folder other environments' installers share, followed by "-" and the
// record's own name, so that each environment's are told apart exactly.
std::string NewMadeName(std::string_view kindPrefix, Root root, std::string_view recordName);
// Whether name is one NewMadeName makes for that kind and root.
bool IsMadeName(std::string_view name, std::string_view kindPrefix, Root root, std::string_view recordName);

enum class Step : std::uint8_t {
  Header = 'H',
  Created = 'N',    // path: nothing stood there; this run may create it
  SetAside = 'A',   // path: moved into the journal's folder as name
  Replaced = 'R',   // path: replaced through the temporary file name beside it; the earlier file kept as kept beside it
  Temporary = 'T',  // path: a new file written as the temporary file name beside it
  Copied = 'P',     // path: rewritten in place; its earlier content copied into the journal's folder as name
  Committed = 'C',  // the installation succeeded: what was kept may go
  Undone = 'U',     // everything was put back: nothing is left to undo
  Abandoned = 'X',  // could not be fully undone: never to be replayed
};

struct Record {
  Step step = Step::Header;
  Root root = Root::Installation;
  std::string path;  // relative to root, in clean form
  std::string name;  // see Step
  std::string kept;  // Replaced only
};

// A record that only marks the journal (Committed, Undone, Abandoned).
inline Record Marker(Step step) {
  Record record;
  record.step = step;
  return record;
}

// The journal's first record: whose journal it is and for which directory.
struct Header {
  std::uint64_t nonce = 0;
  std::uint64_t device = 0;  // the installation directory's identity
  std::uint64_t inode = 0;
  std::uint32_t owner = 0;   // the user who ran the installation
};

// The bytes of the header, and of a record of the journal with this nonce.
std::string EncodeHeader(const Header& header);
std::string EncodeRecord(const Record& record, std::uint64_t nonce);

// A journal as read back: its header, when the first record is one, and the
// records up to the first that is torn, damaged or unknown.
struct Parsed {
  std::optional<Header> header;
  std::vector<Record> records;
};
Parsed ParseJournal(std::string_view bytes);

// Why a record may not be acted on, or none: each path must be relative and
// clean (no empty, "." or ".." element, no NUL), hold no element with the
// reserved prefix, and the other names must be the single hidden names its
// step makes. In the records' root the only path is recordName, the
// launcherpath record's own name.
common::Error CheckRecord(const Record& record, std::string_view recordName);

// The writing end: an open journal file, each record on disk (or, on macOS,
// ordered before whatever is written after it) before Append returns.
class JournalWriter {
 public:
  JournalWriter() = default;
  ~JournalWriter();
  JournalWriter(JournalWriter&& other) noexcept;
  JournalWriter& operator=(JournalWriter&& other) noexcept;
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  // Creates the journal exclusively in the folder, writes the header and
  // makes both durable. path names the journal in errors.
  static common::Result<JournalWriter> Create(int folderFd, const std::string& path, const Header& header);

  // Opens an existing journal for appending its closing marker.
  static common::Result<JournalWriter> Reopen(int folderFd, const std::string& path, std::uint64_t nonce);

  // Appends records with one write and makes them durable.
  common::Error Append(const std::vector<Record>& records);

  // Flushes everything written so far through every cache to the disk (the
  // commit's full flush on macOS).
  common::Error FlushFully();

  explicit operator bool() const { return fd_ >= 0; }
  std::uint64_t Nonce() const { return nonce_; }
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
  std::uint64_t nonce_ = 0;
};

}  // namespace rollback
