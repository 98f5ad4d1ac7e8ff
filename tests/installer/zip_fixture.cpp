/*
 * Builds ZIP images in memory for tests, edits their bytes, and runs work under a chosen umask or
 * as the user nobody. Entries go through libzip into a scratch file that is read back as a string,
 * while the ZIP64 image is put together field by field. The record finders turn an entry's name
 * into an offset, and the Put and Get functions work at such offsets without checking them against
 * the image's size. Failures while building, searching or forking are thrown as
 * std::runtime_error.
 */
#include "zip_fixture.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <stdexcept>

#include "testsupport/files.h"

namespace fixture {

// The Unix mode sits in the upper half of the external attributes: 0100644 is 0x81A4, which gives
// 0x81A40000.
Entry File(std::string name, std::string content, std::uint32_t mode, Method method) {
  return {std::move(name), std::move(content), kUnix, (0100000u | mode) << 16, method};
}

// The name is stored as given, so a trailing slash has to come from the caller.
Entry Dir(std::string name, std::uint32_t mode) { return {std::move(name), "", kUnix, (0040000u | mode) << 16}; }

// A symbolic link is an entry whose content is its target, marked as a link by 0120000 in the
// mode.
Entry Link(std::string name, std::string target) {
  return {std::move(name), std::move(target), kUnix, 0120755u << 16};
}

std::string MakeZip(const std::vector<Entry>& entries) {
  // libzip writes no file for an archive without entries: that one is just
  // its end record.
  if (entries.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  // The folder has to outlive the final ReadFile, which copies the image out before the scope
  // ends.
  testsupport::ScratchDir scratch;
  const std::string path = scratch / "fixture.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const Entry& entry : entries) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it as late as zip_close,
    // so the entries must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    // A missing source is turned into -1, so that both failures end in the one check below.
    const zip_int64_t index = source == nullptr ? -1 : zip_file_add(archive, entry.name.c_str(), source, 0);
    if (index < 0) throw std::runtime_error("zip_file_add " + entry.name + ": " + zip_strerror(archive));
    const auto i = static_cast<zip_uint64_t>(index);
    const zip_int32_t method = entry.method == Method::Stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    // The fixed modification time keeps the image independent of when the test runs.
    if (zip_set_file_compression(archive, i, method, 0) != 0 ||
        zip_file_set_external_attributes(archive, i, 0, entry.creator, entry.attributes) != 0 ||
        zip_file_set_mtime(archive, i, 0, 0) != 0) {
      throw std::runtime_error("setting up " + entry.name + ": " + zip_strerror(archive));
    }
  }
  // The archive is written here, so reading the path any earlier would not find it.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close: " + std::string(zip_strerror(archive)));
  return testsupport::ReadFile(path);
}

namespace {

// ZIP numbers are stored low byte first: 0x1234 becomes 34 12. The wider functions build on this
// by appending their low half first.
void append16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}
void append32(std::string& out, std::uint32_t value) {
  append16(out, static_cast<std::uint16_t>(value));
  append16(out, static_cast<std::uint16_t>(value >> 16));
}
void append64(std::string& out, std::uint64_t value) {
  append32(out, static_cast<std::uint32_t>(value));
  append32(out, static_cast<std::uint32_t>(value >> 32));
}

// Returns the offset of the first record with this name. The signature's bytes may also occur
// inside content, so a hit counts only if its name matches too; otherwise the search resumes one
// byte further.
std::size_t findRecord(const std::string& image, std::string_view signature, std::size_t nameOffset,
                       std::size_t lengthOffset, std::string_view name) {
  for (std::size_t at = image.find(signature); at != std::string::npos; at = image.find(signature, at + 1)) {
    // Past this check the two length bytes are inside the image, as both callers' length fields
    // lie before the name. It also keeps compare() from throwing on a start beyond the end.
    if (at + nameOffset > image.size()) break;
    const auto length = static_cast<std::size_t>(static_cast<std::uint8_t>(image[at + lengthOffset]) |
                                                 static_cast<std::uint8_t>(image[at + lengthOffset + 1]) << 8);
    if (image.compare(at + nameOffset, length, name) == 0 && length == name.size()) return at;
  }
  throw std::runtime_error("no record for " + std::string(name));
}

}  // namespace

// Writes an archive of one stored entry whose sizes and offset stand in ZIP64 fields however small
// they are, so a few bytes of content exercise that path.
std::string MakeZip64(const std::string& name, const std::string& content, std::uint32_t unixMode) {
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                                    static_cast<uInt>(content.size())));
  const auto nameLength = static_cast<std::uint16_t>(name.size());
  std::string out;
  append32(out, 0x04034b50);  // local header
  append16(out, 45);
  append16(out, 0);
  append16(out, 0);  // stored
  append32(out, 0);  // time, date
  append32(out, crc);
  // A saturated 32-bit size sends the reader to the extra field after the name for the real one.
  append32(out, 0xFFFFFFFF);
  append32(out, 0xFFFFFFFF);
  append16(out, nameLength);
  // The extra field takes 20 bytes: 2 for its id, 2 for its length and 16 for two sizes. They are
  // equal because the content is stored.
  append16(out, 20);
  out += name;
  append16(out, 0x0001);
  append16(out, 16);
  append64(out, content.size());
  append64(out, content.size());
  out += content;

  const std::uint64_t directoryOffset = out.size();
  append32(out, 0x02014b50);  // central record
  // The shift binds first, giving 0x032D: 3 for Unix as the creator and 45 for format version 4.5.
  append16(out, 3 << 8 | 45);
  append16(out, 45);
  append16(out, 0);
  append16(out, 0);
  append32(out, 0);
  append32(out, crc);
  append32(out, 0xFFFFFFFF);
  append32(out, 0xFFFFFFFF);
  append16(out, nameLength);
  // Here the extra field is 28 bytes, as the local header's offset joins the two sizes: 4 + 24.
  append16(out, 28);
  append16(out, 0);  // comment
  append16(out, 0);  // disk
  append16(out, 0);  // internal attributes
  append32(out, (0100000u | unixMode) << 16);
  append32(out, 0xFFFFFFFF);
  out += name;
  append16(out, 0x0001);
  append16(out, 24);
  append64(out, content.size());
  append64(out, content.size());
  append64(out, 0);  // local header offset
  // Taken before the end records are appended, so it covers the central record alone.
  const std::uint64_t directorySize = out.size() - directoryOffset;

  const std::uint64_t end64Offset = out.size();
  append32(out, 0x06064b50);  // ZIP64 end record
  // Counts what follows this field in the record: 2 + 2 + 4 + 4 + 4 * 8 = 44.
  append64(out, 44);
  append16(out, 3 << 8 | 45);
  append16(out, 45);
  append32(out, 0);
  append32(out, 0);
  append64(out, 1);
  append64(out, 1);
  append64(out, directorySize);
  append64(out, directoryOffset);
  // The locator stands directly before the end record, where a reader looks for it, and holds the
  // offset of the ZIP64 end record.
  append32(out, 0x07064b50);  // its locator
  append32(out, 0);
  append64(out, end64Offset);
  append32(out, 1);
  append32(out, 0x06054b50);  // end record, every field saturated
  append16(out, 0);
  append16(out, 0);
  append16(out, 0xFFFF);
  append16(out, 0xFFFF);
  append32(out, 0xFFFFFFFF);
  append32(out, 0xFFFFFFFF);
  append16(out, 0);
  return out;
}

std::size_t CentralRecord(const std::string& image, std::string_view name) {
  return findRecord(image, std::string_view("PK\x01\x02", 4), 46, 28, name);
}

std::size_t LocalHeader(const std::string& image, std::string_view name) {
  return findRecord(image, std::string_view("PK\x03\x04", 4), 30, 26, name);
}

// Overwrites two bytes in place, so the image keeps its length and offsets found earlier stay
// valid. Both bytes have to lie inside it.
void Put16(std::string& image, std::size_t offset, std::uint16_t value) {
  image[offset] = static_cast<char>(value & 0xFF);
  image[offset + 1] = static_cast<char>(value >> 8);
}

void Put32(std::string& image, std::size_t offset, std::uint32_t value) {
  Put16(image, offset, static_cast<std::uint16_t>(value));
  Put16(image, offset + 2, static_cast<std::uint16_t>(value >> 16));
}

// Goes from the highest byte down: 78 56 34 12 gives 0x12345678.
std::uint32_t Get32(const std::string& image, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(image[offset + i]);
  return value;
}

// Sets flag bit 3 in both headers, replacing their other flags, and clears the local checksum and
// sizes. The central record keeps the real values, and no byte is inserted.
void WithDataDescriptor(std::string& image, const std::string& name) {
  const std::size_t central = CentralRecord(image, name);
  const std::size_t local = LocalHeader(image, name);
  Put16(image, central + kCentralFlags, 0x0008);
  Put16(image, local + kLocalFlags, 0x0008);
  for (const std::size_t field : {kLocalCrc, kLocalCompressedSize, kLocalSize}) Put32(image, local + field, 0);
}

// The span borrows the image's memory, so the string has to outlive it and must not be resized
// meanwhile.
std::span<const std::uint8_t> Bytes(const std::string& image) {
  return {reinterpret_cast<const std::uint8_t*>(image.data()), image.size()};
}

// The mask belongs to the whole process and umask() returns the previous one, so nested scopes
// restore correctly in reverse order.
UmaskScope::UmaskScope(mode_t mask) : old_(::umask(mask)) {}
UmaskScope::~UmaskScope() { ::umask(old_); }

// Forks, drops to nobody in the child and brings the work's text back through a pipe. The caller
// has to be root, and changes the work makes to variables stay in the child.
std::string RunAsNobody(const std::function<std::string()>& work) {
  int channel[2];
  if (::pipe(channel) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(channel[0]);
    const passwd* nobody = ::getpwnam("nobody");
    const gid_t gid = nobody != nullptr ? nobody->pw_gid : 0;
    // The user id goes last: once root is given up, the groups can no longer be changed.
    if (nobody == nullptr || ::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
      ::_exit(2);
    }
    const std::string text = work();
    std::size_t written = 0;
    // A write may take only part of the text, so the loop carries on from what was accepted. The
    // child leaves by _exit, which skips the exit handlers inherited from the test process.
    while (written < text.size()) {
      const ssize_t n = ::write(channel[1], text.data() + written, text.size() - written);
      if (n <= 0) ::_exit(3);
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  // Reading ends only when no write end is open, hence the close just before. It also comes before
  // waitpid, since a child with more text than the pipe holds would otherwise block forever.
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the child running as nobody failed");
  return text;
}

}  // namespace fixture
