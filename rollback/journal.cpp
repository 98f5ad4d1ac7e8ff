#include "rollback/journal.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include "common/file_system.h"
#include "common/format.h"
#include "common/little_endian.h"
#include "common/path.h"
#include "common/write.h"
#include "containment/containment.h"
#include "fsutils/descriptors.h"
#include "rollback/durability.h"

namespace rollback {
namespace {

// A record: CRC-32C (of the nonce, the length, the step and the payload),
// the payload's length, the step, the payload. The header's CRC takes the
// nonce as zero, since the nonce is what it carries.
constexpr std::size_t kRecordPrefix = 4 + 4 + 1;
// Far beyond any record this installer writes: a length past it is damage.
constexpr std::uint32_t kMaxPayload = 1 << 20;
// The header: the magic text, the format's version (32 bits), then the
// nonce, the identity, the owner, the device and the inode. Every later
// format keeps the magic and the version where they are, so that an
// installer can tell a journal it cannot read from a damaged one.
constexpr std::string_view kMagic = "launcher-installer journal";
constexpr std::size_t kHeaderPayload = kMagic.size() + 4 + 8 + 8 + 4 + 8 + 8;
// Format 4 ended with the owner.
constexpr std::size_t kHeaderPayloadVersion4 = kMagic.size() + 4 + 8 + 8 + 4;
// The format before the version had a field of its own: the same fields
// after this text. Journals left by such an installer are read as ever.
constexpr std::string_view kMagicVersion3 = "launcher-installer journal 3";
constexpr std::size_t kHeaderPayloadVersion3 = kMagicVersion3.size() + 8 + 8 + 4;

void put32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i));
}

void put64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(value >> (8 * i));
}

const std::uint8_t* bytesOf(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

std::uint32_t checksum(std::uint64_t nonce, std::string_view lengthStepAndPayload) {
  std::string nonceBytes;
  put64(nonceBytes, nonce);
  std::uint32_t crc = crc32_iscsi(const_cast<std::uint8_t*>(bytesOf(nonceBytes)), 8, 0xFFFFFFFF);
  crc = crc32_iscsi(const_cast<std::uint8_t*>(bytesOf(lengthStepAndPayload)),
                    static_cast<int>(lengthStepAndPayload.size()), crc);
  return crc;
}

std::string frame(Step step, std::string_view payload, std::uint64_t nonce) {
  std::string body;
  put32(body, static_cast<std::uint32_t>(payload.size()));
  body += static_cast<char>(step);
  body += payload;
  std::string out;
  put32(out, checksum(nonce, body));
  return out + body;
}

void putField(std::string& out, std::string_view field) {
  put32(out, static_cast<std::uint32_t>(field.size()));
  out += field;
}

// Reads a length-prefixed field; false when the payload is too short.
bool takeField(std::string_view& payload, std::string& field) {
  if (payload.size() < 4) return false;
  const std::uint32_t size = common::ReadLittleEndian32(bytesOf(payload));
  payload.remove_prefix(4);
  if (payload.size() < size) return false;
  field.assign(payload.substr(0, size));
  payload.remove_prefix(size);
  return true;
}

bool hasPathStep(Step step) {
  switch (step) {
    case Step::Created:
    case Step::SetAside:
    case Step::Replaced:
    case Step::Copied:
      return true;
    default:
      return false;
  }
}

bool isMarker(Step step) { return step == Step::Committed || step == Step::Done; }

// prefix followed by `digits` digits of the given base (all of them when
// `digits` is 0, at least one and at most nine).
bool isMadeName(std::string_view name, std::string_view prefix, std::size_t digits, bool hex) {
  if (!name.starts_with(prefix)) return false;
  const std::string_view rest = name.substr(prefix.size());
  if (digits != 0 ? rest.size() != digits : rest.empty() || rest.size() > 9) return false;
  for (const char c : rest) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(hex && c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// A relative path in the form this installer writes: no empty, "." or ".."
// element, no NUL byte, nothing absolute.
bool isCleanRelative(std::string_view path) {
  if (path.empty() || path.starts_with('/') || common::HoldsNul(path)) return false;
  bool clean = true;
  common::ForEachElement(path, [&](std::string_view element) {
    if (element.empty() || element == "." || element == "..") clean = false;
  });
  return clean;
}

// A record's fields from its payload; false when they do not fit its step.
bool decodeRecord(Step step, std::string_view payload, Record& record) {
  record.step = step;
  if (!hasPathStep(step)) return isMarker(step) && payload.empty();
  if (payload.empty()) return false;
  record.root = static_cast<Root>(payload.front());
  if (record.root != Root::Installation && record.root != Root::Records) return false;
  payload.remove_prefix(1);
  if (!takeField(payload, record.path) || !takeField(payload, record.name) || !takeField(payload, record.kept) ||
      payload.size() != 4 + 8) {
    return false;
  }
  record.mode = common::ReadLittleEndian32(bytesOf(payload));
  record.size = common::ReadLittleEndian64(bytesOf(payload) + 4);
  return true;
}

}  // namespace

std::string RandomName(std::string_view prefix) {
  static thread_local std::random_device source;
  char suffix[9];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(source()));
  return std::string(prefix) + suffix;
}

const RecordFile* RecordSet::Find(std::string_view name) const {
  for (const RecordFile& record : records) {
    if (record.name == name) return &record;
  }
  return nullptr;
}

RecordSet OneRecord(const std::string& path, std::uint32_t mode) {
  const std::string name = fsutils::LastElement(common::CleanPath(path));
  return {std::string(common::DirPath(path)), {{name, mode}}, name};
}

std::string NewMadeName(std::string_view kindPrefix, Root root, std::string_view environmentTag) {
  std::string name = RandomName(kindPrefix);
  if (root == Root::Records) name.append("-").append(environmentTag);
  return name;
}

bool IsMadeName(std::string_view name, std::string_view kindPrefix, Root root, std::string_view environmentTag) {
  if (root == Root::Records) {
    const std::string suffix = "-" + std::string(environmentTag);
    if (!name.ends_with(suffix)) return false;
    name.remove_suffix(suffix.size());
  }
  return isMadeName(name, kindPrefix, 8, true);
}

std::string EncodeHeader(const Header& header, std::uint32_t format) {
  std::string payload(format == 3 ? kMagicVersion3 : kMagic);
  if (format != 3) put32(payload, format);
  put64(payload, header.nonce);
  put64(payload, header.identity);
  put32(payload, header.owner);
  if (format >= 5) {
    put64(payload, header.device);
    put64(payload, header.inode);
  }
  return frame(Step::Header, payload, 0);
}

std::string EncodeRecord(const Record& record, std::uint64_t nonce) {
  std::string payload;
  if (hasPathStep(record.step)) {
    payload += static_cast<char>(record.root);
    putField(payload, record.path);
    putField(payload, record.name);
    putField(payload, record.kept);
    put32(payload, record.mode);
    put64(payload, record.size);
  }
  return frame(record.step, payload, nonce);
}

Parsed ParseJournal(std::string_view bytes) {
  Parsed parsed;
  std::uint64_t nonce = 0;
  std::string_view rest = bytes;
  // Where reading stops, whether what stops it is the torn end of the last
  // write (a record that reaches the end of the file, or only the start of
  // one) or damage with more bytes after it.
  const auto stop = [&](bool tornUnlessShort) {
    parsed.accepted = bytes.size() - rest.size();
    parsed.damageFollows = !tornUnlessShort;
    return parsed;
  };
  while (!rest.empty()) {
    if (rest.size() < kRecordPrefix) return stop(true);
    const std::uint32_t crc = common::ReadLittleEndian32(bytesOf(rest));
    const std::uint32_t size = common::ReadLittleEndian32(bytesOf(rest) + 4);
    // A record whose extent reaches the end of the file is the last write,
    // torn; one that ends short of it has more bytes after it, and a length
    // no record of ours has is damage.
    if (size > kMaxPayload) return stop(false);
    const bool last = rest.size() - kRecordPrefix <= size;
    if (rest.size() - kRecordPrefix < size) return stop(true);
    const std::string_view body = rest.substr(4, 4 + 1 + size);
    if (checksum(nonce, body) != crc) return stop(last);
    const auto step = static_cast<Step>(body[4]);
    std::string_view payload = body.substr(5);

    if (!parsed.header) {
      // Only a header opens a journal, and only one does.
      if (step != Step::Header || !payload.starts_with(kMagic)) return stop(false);
      const std::uint8_t* p = nullptr;
      bool namesTheDirectory = false;
      if (payload.size() == kHeaderPayloadVersion3 && payload.starts_with(kMagicVersion3)) {
        p = bytesOf(payload) + kMagicVersion3.size();
      } else if (payload.size() >= kMagic.size() + 4) {
        const std::uint32_t version = common::ReadLittleEndian32(bytesOf(payload) + kMagic.size());
        if (version > kJournalFormat) {
          parsed.newerFormat = version;
          return stop(false);
        }
        namesTheDirectory = version == kJournalFormat;
        if (payload.size() != (namesTheDirectory ? kHeaderPayload : version == 4 ? kHeaderPayloadVersion4 : 0)) {
          return stop(false);
        }
        p = bytesOf(payload) + kMagic.size() + 4;
      } else {
        return stop(false);
      }
      Header header;
      header.nonce = common::ReadLittleEndian64(p);
      header.identity = common::ReadLittleEndian64(p + 8);
      header.owner = common::ReadLittleEndian32(p + 16);
      if (namesTheDirectory) {
        header.device = common::ReadLittleEndian64(p + 20);
        header.inode = common::ReadLittleEndian64(p + 28);
      }
      parsed.header = header;
      nonce = header.nonce;
      rest.remove_prefix(kRecordPrefix + size);
      continue;
    }

    // A record whose checksum holds was written whole by a run with this
    // nonce: one that cannot be read is damage, never a torn end.
    Record record;
    if (!decodeRecord(step, payload, record)) return stop(false);
    parsed.records.push_back(std::move(record));
    rest.remove_prefix(kRecordPrefix + size);
  }
  return stop(true);
}

State StateOf(const std::vector<Record>& records) {
  // A journal marked done is never replayed, whatever else it holds.
  State state = State::Open;
  for (const Record& record : records) {
    if (record.step == Step::Done) return State::Done;
    if (record.step == Step::Committed) state = State::Committed;
  }
  return state;
}

common::Error CheckRecord(const Record& record, const RecordSet& records) {
  if (!hasPathStep(record.step)) return {};
  if (!isCleanRelative(record.path)) {
    return common::Errorf("the path %q is not a clean relative path", record.path);
  }
  if (containment::HasReservedElement(record.path)) {
    return common::Errorf("the path %q holds a name reserved for the installer", record.path);
  }
  if (record.root == Root::Records && records.Find(record.path) == nullptr) {
    return common::Errorf("the path %q is not the launcherpath record", record.path);
  }
  bool namesMade = false;
  switch (record.step) {
    case Step::Created:
      namesMade = record.name.empty() && record.kept.empty();
      break;
    case Step::SetAside:
      namesMade = record.root == Root::Installation && isMadeName(record.name, kAsidePrefix, 0, false) &&
                  record.kept.empty();
      break;
    case Step::Replaced:
      namesMade = IsMadeName(record.name, kTemporaryPrefix, record.root, records.environmentTag) &&
                  (record.kept.empty() || IsMadeName(record.kept, kKeptPrefix, record.root, records.environmentTag));
      break;
    case Step::Copied:
      namesMade = isMadeName(record.name, kCopyPrefix, 0, false) && record.kept.empty();
      break;
    default:
      break;
  }
  if (!namesMade) return common::Errorf("the record names %q and %q, which this installer does not make", record.name,
                                        record.kept);
  return {};
}

JournalWriter::~JournalWriter() { Close(); }

JournalWriter::JournalWriter(JournalWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      nonce_(other.nonce_),
      length_(other.length_) {}

JournalWriter& JournalWriter::operator=(JournalWriter&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    nonce_ = other.nonce_;
    length_ = other.length_;
  }
  return *this;
}

void JournalWriter::Close() {
  // Not a failure of its own: every record was synced as it was written.
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = -1;
}

common::Result<JournalWriter> JournalWriter::Create(int folderFd, const std::string& path, const Header& header) {
  JournalWriter writer;
  writer.path_ = path;
  writer.nonce_ = header.nonce;
  writer.fd_ = ::openat(folderFd, std::string(kJournalName).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (writer.fd_ < 0) return {JournalWriter(), common::SystemError("open", path, errno)};
  const std::string bytes = EncodeHeader(header);
  if (!common::WriteAll(writer.fd_, bytes)) return {JournalWriter(), common::SystemError("write", path, errno)};
  writer.length_ = static_cast<off_t>(bytes.size());
  if (const int err = SyncRecord(writer.fd_)) return {JournalWriter(), common::SystemError("sync", path, err)};
  if (const int err = SyncDirectory(folderFd)) {
    return {JournalWriter(), common::SystemError("sync", std::string(common::DirPath(path)), err)};
  }
  return {std::move(writer), {}};
}

common::Result<JournalWriter> JournalWriter::Reopen(int folderFd, const std::string& path, std::uint64_t nonce,
                                                    std::size_t accepted) {
  JournalWriter writer;
  writer.path_ = path;
  writer.nonce_ = nonce;
  writer.fd_ = ::openat(folderFd, std::string(kJournalName).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (writer.fd_ < 0) return {JournalWriter(), common::SystemError("open", path, errno)};
  struct stat status;
  if (::fstat(writer.fd_, &status) != 0) return {JournalWriter(), common::SystemError("stat", path, errno)};
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
    return {JournalWriter(), common::Errorf("%s is not a journal this installer writes", path)};
  }
  // A record appended after a torn one would never be read back.
  writer.length_ = static_cast<off_t>(accepted);
  if (::ftruncate(writer.fd_, writer.length_) != 0) return {JournalWriter(), common::SystemError("truncate", path, errno)};
  return {std::move(writer), {}};
}

common::Error JournalWriter::Append(const std::vector<Record>& records) {
  std::string bytes;
  for (const Record& record : records) bytes += EncodeRecord(record, nonce_);
  std::size_t written = 0;
  int failure = 0;
  if (::lseek(fd_, length_, SEEK_SET) < 0 || !common::WriteAll(fd_, bytes, &written)) failure = errno;
  if (failure == 0) failure = SyncRecord(fd_);
  if (failure != 0) {
    // Not a failure of its own: what is left of a torn record ends the
    // journal where the append began, as the cut would.
    (void)::ftruncate(fd_, length_);
    return common::SystemError(written < bytes.size() ? "write" : "sync", path_, failure);
  }
  length_ += static_cast<off_t>(bytes.size());
  return {};
}

common::Error JournalWriter::FlushFully() {
  if (const int err = SyncFully(fd_)) return common::SystemError("sync", path_, err);
  return {};
}

}  // namespace rollback
