#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// The journal of one installation: what it is about to do, written before it
// does it, so that the run itself after a failure, or the next run after a
// kill, can undo it. The journal trusts nothing it reads back: every record
// carries its length and a CRC-32C that covers the journal's random nonce, the
// first record that fails either ends the readable journal, and the reader
// tells a clean end from damage followed by more bytes; every path in a
// record is checked like an archive entry's name before anything is done with
// it. A journal holds no absolute path: each path is relative to one of the
// run's roots.
namespace rollback {

// The hidden names of this installer's own, all under one reserved prefix
// that no archive entry may use.
inline constexpr std::string_view kFolderPrefix = ".launcher-installer-rollback-";
inline constexpr std::string_view kUnfinishedPrefix = ".launcher-installer-unfinished-";
inline constexpr std::string_view kIgnoredPrefix = ".launcher-installer-ignored-";
inline constexpr std::string_view kTemporaryPrefix = ".launcher-installer-new-";
inline constexpr std::string_view kKeptPrefix = ".launcher-installer-old-";
inline constexpr std::string_view kLockName = ".launcher-installer-lock";
inline constexpr std::string_view kBreakerName = ".launcher-installer-lock-breaker";
// The installation directory's identity: a random token that every journal
// names, in a file beside the journals that moves with the folder when it is
// copied or remounted whole. It stands only while a run is under way, or a
// journal it left may still be undone.
inline constexpr std::string_view kIdentityName = ".launcher-installer-id";
// Where a new token is written before it is renamed into place: one name, so
// that what a run killed meanwhile leaves is removed by the next that begins.
inline constexpr std::string_view kIdentityTemporaryName = ".launcher-installer-id-new";
inline constexpr std::string_view kJournalName = "journal";
inline constexpr std::string_view kAsidePrefix = "aside-";  // in the journal's folder
inline constexpr std::string_view kCopyPrefix = "copy-";    // in the journal's folder

// Where a journaled path lies.
enum class Root : std::uint8_t {
  Installation = 'I',  // below the installation directory
  Records = 'R',       // a record of the set, in the records' folder
};

// A file the transaction writes outside the installation directory, in the
// records' folder: its name there, and the mode word a new one gets.
struct RecordFile {
  std::string name;
  std::uint32_t mode = 0;
};

// The records' folder and everything the transaction may write in it. Other
// environments' installers share the folder, so the journal names nothing
// there but a record of the set (the launcherpath record, today its only
// one), and the temporary and kept files made beside a record end with the
// environment's tag, so that each environment's are told apart exactly and
// no run ever removes another's. Adding a record is a row of `records` and
// the step that writes it.
struct RecordSet {
  std::string folder;
  std::vector<RecordFile> records;
  std::string environmentTag;
  // The record of that name, or none.
  const RecordFile* Find(std::string_view name) const;
};

// The set of one record at path, whose own name (which carries the
// environment's suffix) is the environment's tag.
RecordSet OneRecord(const std::string& path, std::uint32_t mode);

// A hidden name: prefix and eight random hexadecimal digits.
std::string RandomName(std::string_view prefix);

// A new name for a temporary or kept file of a root: the kind's prefix and
// eight random hexadecimal digits; in the records' folder followed by "-" and
// the environment's tag.
std::string NewMadeName(std::string_view kindPrefix, Root root, std::string_view environmentTag);
// Whether name is one NewMadeName makes for that kind and root.
bool IsMadeName(std::string_view name, std::string_view kindPrefix, Root root, std::string_view environmentTag);

enum class Step : std::uint8_t {
  Header = 'H',
  Created = 'N',    // path: nothing stood there; this run may create it
  SetAside = 'A',   // path: moved into the journal's folder as name; mode: its kind
  Replaced = 'R',   // path: written as the temporary file name beside it, then renamed over it; the earlier
                    // file, if any is kept (mode, size), kept as kept beside it
  Copied = 'P',     // path: rewritten in place, its earlier content (size) copied into the journal's folder as name
  Committed = 'C',  // the installation succeeded: what was kept may go
  Done = 'D',       // undone as far as it could be: never to be replayed
};

struct Record {
  Step step = Step::Header;
  Root root = Root::Installation;
  std::string path;  // relative to root, in clean form
  std::string name;  // see Step
  std::string kept;  // Replaced: empty when nothing earlier was kept
  std::uint32_t mode = 0;  // the earlier file's mode word (SetAside, Replaced)
  std::uint64_t size = 0;  // the earlier file's size (Replaced, Copied)
};

// A record that only marks the journal (Committed, Done).
inline Record Marker(Step step) {
  Record record;
  record.step = step;
  return record;
}

// The journal's first record: whose journal it is and for which installation.
// The installation directory is named twice, by its token and by its device
// and inode, so that a journal stays this installation's when either is lost
// (the token removed or damaged after a kill, the folder copied or restored
// whole), and another's copied in matches neither.
struct Header {
  std::uint64_t nonce = 0;
  std::uint64_t identity = 0;  // the installation directory's token
  std::uint32_t owner = 0;     // the user who ran the installation
  // The installation directory's device and inode as the run held it; 0 in
  // the formats before 5, which did not record them.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The version of the journal's format that this installer writes; it reads
// this one and the two before (3 and 4, which name the directory by its token
// alone), and tells a later one apart.
inline constexpr std::uint32_t kJournalFormat = 5;

// The bytes of the header (as the format given wrote it: this installer's
// own unless a test says otherwise), and of a record of the journal with this
// nonce.
std::string EncodeHeader(const Header& header, std::uint32_t format = kJournalFormat);
std::string EncodeRecord(const Record& record, std::uint64_t nonce);

// A journal as read back: its header, when the first record is one, and the
// records up to the first that is torn, damaged or unknown.
struct Parsed {
  std::optional<Header> header;
  std::vector<Record> records;
  std::size_t accepted = 0;     // the bytes the header and records take
  bool damageFollows = false;   // bytes after them that are not a torn last record
  // A journal of a later format than this installer's, which it cannot read:
  // that format's version (and no header); 0 otherwise.
  std::uint32_t newerFormat = 0;
};
Parsed ParseJournal(std::string_view bytes);

// The journal's state: open (to be undone), committed or done.
enum class State { Open, Committed, Done };
State StateOf(const std::vector<Record>& records);

// Why a record may not be acted on, or none: each path must be relative and
// clean (no empty, "." or ".." element, no NUL), hold no element with the
// reserved prefix, and the other names must be the single hidden names its
// step makes. In the records' root the only paths are the names of the set's
// records.
common::Error CheckRecord(const Record& record, const RecordSet& records);

// The writing end: an open journal file, each record on disk (or, on macOS,
// ordered before whatever is written after it) before Append returns. A
// failed append is cut off again, so that nothing written after it follows a
// torn record.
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

  // Opens an existing journal (a regular file of one link, never a link or a
  // pipe) to append its closing marker after the `accepted` bytes that were
  // read back of it: whatever follows them is cut off first.
  static common::Result<JournalWriter> Reopen(int folderFd, const std::string& path, std::uint64_t nonce,
                                              std::size_t accepted);

  // Appends records with one write and makes them durable.
  common::Error Append(const std::vector<Record>& records);

  // Flushes everything written so far through every cache to the disk (the
  // commit's full flush on macOS).
  common::Error FlushFully();

  explicit operator bool() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
  std::uint64_t nonce_ = 0;
  off_t length_ = 0;
};

}  // namespace rollback
