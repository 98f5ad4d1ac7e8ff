// make-fixture-payloads: writes the payload folders that the installer
// variants of the sequence tests embed, each archive made from a good payload
// folder in one of a few ways (tests/sequence/CMakeLists.txt declares the
// folders, and what each holds):
//
//   make-fixture-payloads PAYLOAD_DIR OUTDIR FOLDER/FILE=WAY...
//
// FILE is made from PAYLOAD_DIR's archive of that name (without ".gz"):
//   copy                 as it is
//   trailer-crc          as one gzip member with a wrong CRC-32 in its trailer
//   trailer-length       as one gzip member with a wrong length in its trailer
//   cut-short            as one gzip member cut short
//   bad-crc-last-file    reading well, but its last regular file records a
//                        CRC-32 that its data does not have
//   bad-crc-after-clean  the same for its first regular file from the 21st
//                        entry on
//   gap                  with bytes between its central directory and its end
//                        record, so that no ZIP reader opens it
//   version-link         its .patchinfo/version entry a symbolic link to its
//                        content, so that extracting it over an earlier
//                        extraction fails there
//   not-zip              not a ZIP archive at all
//   nul-names            a launcher whose directory names hold a NUL after
//                        "..", so that a system call would read them as ".."
//                        and lead to ~/Library/LaunchAgents
//
// A damaged member is written as NAME.zip.gz, which a build with the payload
// check off embeds byte for byte. The output depends on the input alone.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/file_system.h"
#include "common/format.h"
#include "common/little_endian.h"
#include "tools/file_io.h"
#include "testsupport/zip.h"
#include "tools/gzip_member.h"

namespace {

using common::Errorf;

constexpr std::uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLaunchersCleanEntries = 20;

std::uint32_t le16(const std::string& bytes, std::size_t offset) {
  return common::ReadLittleEndian16(reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset);
}

std::uint32_t le32(const std::string& bytes, std::size_t offset) {
  return common::ReadLittleEndian32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset);
}

void writeLe32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

common::Error makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return Errorf("Couldn't create %s (%s)", path, std::strerror(errno));
  }
  return {};
}

common::Error copyFile(const std::string& from, const std::string& to) {
  auto [content, err] = common::ReadWholeFile(from);
  if (err) return err;
  return tools::WriteFileAtomically(to, content);
}

enum class Damage { TrailerCrc, TrailerLength, CutShort };

// The archive as one gzip member, then damaged.
common::Error writeDamagedMember(const std::string& archive, const std::string& member, Damage damage) {
  if (auto err = tools::WriteGzipMember(archive, member)) return err;
  auto [bytes, err] = common::ReadWholeFile(member);
  if (err) return err;
  if (bytes.size() < 18) return Errorf("%s: too short for a gzip member", member);
  switch (damage) {
    case Damage::TrailerCrc:
      bytes[bytes.size() - 8] = static_cast<char>(bytes[bytes.size() - 8] ^ 0xff);
      break;
    case Damage::TrailerLength:
      bytes[bytes.size() - 4] = static_cast<char>(bytes[bytes.size() - 4] ^ 0x01);
      break;
    case Damage::CutShort:
      bytes.resize(bytes.size() - 3);
      break;
  }
  return tools::WriteFileAtomically(member, bytes);
}

struct CentralRecord {
  std::size_t offset;  // of the record in the archive
  bool regularFile;
};

common::Result<std::vector<CentralRecord>> centralDirectory(const std::string& bytes, const std::string& path) {
  if (bytes.size() < kEndRecordSize) return {{}, Errorf("%s: too short for a ZIP archive", path)};
  std::size_t end = bytes.size() - kEndRecordSize;
  while (le32(bytes, end) != kEndOfCentralDirectory) {
    if (end == 0) return {{}, Errorf("%s: no end of central directory", path)};
    --end;
  }
  const std::uint32_t count = le16(bytes, end + 10);
  std::size_t offset = le32(bytes, end + 16);
  std::vector<CentralRecord> records;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (offset + kCentralHeaderSize > end || le32(bytes, offset) != kCentralHeader) {
      return {{}, Errorf("%s: damaged central directory", path)};
    }
    const std::uint32_t nameLength = le16(bytes, offset + 28);
    const std::uint32_t fileType = le32(bytes, offset + 38) >> 16 & 0xf000;
    const bool directoryName = nameLength > 0 && bytes[offset + kCentralHeaderSize + nameLength - 1] == '/';
    records.push_back({offset, fileType == 0x8000 && !directoryName});
    offset += kCentralHeaderSize + nameLength + le16(bytes, offset + 30) + le16(bytes, offset + 32);
  }
  return {std::move(records), {}};
}

// A copy of the archive with a few bytes between its central directory and
// its end record, which still says where the directory begins.
common::Error writeArchiveWithGap(const std::string& archive, const std::string& output) {
  auto [bytes, readError] = common::ReadWholeFile(archive);
  if (readError) return readError;
  if (bytes.size() < kEndRecordSize) return Errorf("%s: too short for a ZIP archive", archive);
  bytes.insert(bytes.size() - kEndRecordSize, "gap");
  return tools::WriteFileAtomically(output, bytes);
}

// A copy of the archive whose regular-file entry `name` is a symbolic link
// instead, its content the link's target: only the central record's Unix mode
// changes.
common::Error writeArchiveWithLink(const std::string& archive, const std::string& output, const std::string& name) {
  auto [bytes, readError] = common::ReadWholeFile(archive);
  if (readError) return readError;
  auto [records, err] = centralDirectory(bytes, archive);
  if (err) return err;
  for (const CentralRecord& record : records) {
    if (bytes.compare(record.offset + kCentralHeaderSize, name.size(), name) != 0 ||
        le16(bytes, record.offset + 28) != name.size()) {
      continue;
    }
    writeLe32(bytes, record.offset + 38, std::uint32_t{0120755} << 16);
    return tools::WriteFileAtomically(output, bytes);
  }
  return Errorf("%s: no entry %s", archive, name);
}

enum class Pick { FirstFileAfterCleanEntries, LastFile };

// A copy of the archive whose picked regular-file entry records a CRC-32 that
// its data does not have, in its central record and its local header alike.
common::Error writeArchiveWithBadCrc(const std::string& archive, const std::string& output, Pick pick) {
  auto [bytes, readError] = common::ReadWholeFile(archive);
  if (readError) return readError;
  auto [records, err] = centralDirectory(bytes, archive);
  if (err) return err;
  const CentralRecord* picked = nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i].regularFile) continue;
    if (pick == Pick::LastFile || i >= kLaunchersCleanEntries) picked = &records[i];
    if (picked != nullptr && pick == Pick::FirstFileAfterCleanEntries) break;
  }
  if (picked == nullptr) return Errorf("%s: no regular file to damage", archive);
  const std::uint32_t badCrc = ~le32(bytes, picked->offset + 16);
  const std::size_t localHeader = le32(bytes, picked->offset + 42);
  if (localHeader + 30 > bytes.size() || le32(bytes, localHeader) != kLocalHeader) {
    return Errorf("%s: damaged local header at offset %d", archive, localHeader);
  }
  writeLe32(bytes, picked->offset + 16, badCrc);
  writeLe32(bytes, localHeader + 14, badCrc);
  return tools::WriteFileAtomically(output, bytes);
}

// From the launcher directory, three ".." lead to ~/Library.
std::string nulNamedLauncher() {
  const std::string up(std::string("..\0/", 4));
  return testsupport::MakeZip({testsupport::Dir(up), testsupport::Dir(up + up), testsupport::Dir(up + up + up),
                               testsupport::Dir(up + up + up + "LaunchAgents/"),
                               testsupport::File(up + up + up + "LaunchAgents/org.example.agent.plist", "<plist/>\n")});
}

common::Error writeArchive(const std::string& payload, const std::string& out, const std::string& spec) {
  const std::size_t slash = spec.find('/');
  const std::size_t equals = spec.find('=');
  if (slash == std::string::npos || equals == std::string::npos || equals < slash) {
    return Errorf("%s is no FOLDER/FILE=WAY", spec);
  }
  const std::string file = spec.substr(slash + 1, equals - slash - 1);
  const std::string way = spec.substr(equals + 1);
  const std::string source = payload + "/" + (file.ends_with(".gz") ? file.substr(0, file.size() - 3) : file);
  const std::string output = out + "/" + spec.substr(0, equals);
  if (auto err = makeDirectory(out + "/" + spec.substr(0, slash))) return err;
  if (way == "copy") return copyFile(source, output);
  if (way == "trailer-crc") return writeDamagedMember(source, output, Damage::TrailerCrc);
  if (way == "trailer-length") return writeDamagedMember(source, output, Damage::TrailerLength);
  if (way == "cut-short") return writeDamagedMember(source, output, Damage::CutShort);
  if (way == "bad-crc-last-file") return writeArchiveWithBadCrc(source, output, Pick::LastFile);
  if (way == "bad-crc-after-clean") return writeArchiveWithBadCrc(source, output, Pick::FirstFileAfterCleanEntries);
  if (way == "gap") return writeArchiveWithGap(source, output);
  if (way == "version-link") return writeArchiveWithLink(source, output, ".patchinfo/version");
  if (way == "not-zip") return tools::WriteFileAtomically(output, "not a ZIP archive\n");
  if (way == "nul-names") return tools::WriteFileAtomically(output, nulNamedLauncher());
  return Errorf("%s: no way %s", spec, way);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: make-fixture-payloads PAYLOAD_DIR OUTDIR FOLDER/FILE=WAY...\n", stderr);
    return 2;
  }
  common::Error err = makeDirectory(argv[2]);
  for (int i = 3; i < argc && !err; ++i) err = writeArchive(argv[1], argv[2], argv[i]);
  if (err) {
    std::fprintf(stderr, "make-fixture-payloads: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
