// make-fixture-payloads: writes the payload folders that the installer
// variants of the sequence tests embed, each made from a good payload folder:
//
//   make-fixture-payloads PAYLOAD_DIR OUTDIR
//
// OUTDIR/damaged-arm64/   the arm64 launcher's gzip member with a wrong length
//                         in its trailer; the other two archives as they are
// OUTDIR/damaged-two/     the bootstrapper's member with a wrong CRC-32 in its
//                         trailer and the x86_64 launcher's member cut short;
//                         the arm64 launcher as it is
// OUTDIR/bad-entries/     ZIP archives that read well but hold one entry whose
//                         recorded CRC-32 does not match its data: in the x86_64
//                         launcher the first regular file from the 21st entry
//                         on, in the bootstrapper its last regular file; the
//                         arm64 launcher as it is (the payload check must be off)
// OUTDIR/unreadable-launchers/
//                         launchers that no ZIP reader opens: the x86_64 one
//                         not a ZIP archive at all, the arm64 one with bytes
//                         between its central directory and its end record;
//                         the bootstrapper as it is
// OUTDIR/bootstrapper-link/
//                         a bootstrapper whose .patchinfo/version entry is a
//                         symbolic link to its content, so that extracting it
//                         over an earlier extraction fails there; the
//                         launchers as they are
// OUTDIR/bootstrapper-missing/
//                         no bootstrapper, and the x86_64 launcher's member
//                         cut short; the arm64 launcher as it is
// OUTDIR/nul-names/       an x86_64 launcher whose directory names hold a NUL
//                         after "..", so that a system call would read them as
//                         ".." and lead to ~/Library/LaunchAgents; the other two
//                         archives as they are (the payload check must be off)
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

common::Error writeFixtures(const std::string& payload, const std::string& out) {
  const std::string bootstrapper = payload + "/bootstrapper-v2.zip";
  const std::string launcher = payload + "/launcher-v2.zip";
  const std::string launcherArm64 = payload + "/launcher-v2-arm64.zip";
  for (const std::string& folder : {out, out + "/damaged-arm64", out + "/damaged-two", out + "/bad-entries",
                                    out + "/unreadable-launchers", out + "/bootstrapper-link",
                                    out + "/bootstrapper-missing", out + "/nul-names"}) {
    if (auto err = makeDirectory(folder)) return err;
  }
  const std::string arm64 = out + "/damaged-arm64/";
  const std::string two = out + "/damaged-two/";
  const std::string entries = out + "/bad-entries/";
  const std::string unreadable = out + "/unreadable-launchers/";
  const std::string link = out + "/bootstrapper-link/";
  const std::string missing = out + "/bootstrapper-missing/";
  const std::string nul = out + "/nul-names/";
  for (common::Error err : {
           copyFile(bootstrapper, arm64 + "bootstrapper-v2.zip"),
           copyFile(launcher, arm64 + "launcher-v2.zip"),
           writeDamagedMember(launcherArm64, arm64 + "launcher-v2-arm64.zip.gz", Damage::TrailerLength),
           writeDamagedMember(bootstrapper, two + "bootstrapper-v2.zip.gz", Damage::TrailerCrc),
           writeDamagedMember(launcher, two + "launcher-v2.zip.gz", Damage::CutShort),
           copyFile(launcherArm64, two + "launcher-v2-arm64.zip"),
           writeArchiveWithBadCrc(bootstrapper, entries + "bootstrapper-v2.zip", Pick::LastFile),
           writeArchiveWithBadCrc(launcher, entries + "launcher-v2.zip", Pick::FirstFileAfterCleanEntries),
           copyFile(launcherArm64, entries + "launcher-v2-arm64.zip"),
           copyFile(bootstrapper, unreadable + "bootstrapper-v2.zip"),
           tools::WriteFileAtomically(unreadable + "launcher-v2.zip", "not a ZIP archive\n"),
           writeArchiveWithGap(launcherArm64, unreadable + "launcher-v2-arm64.zip"),
           writeArchiveWithLink(bootstrapper, link + "bootstrapper-v2.zip", ".patchinfo/version"),
           copyFile(launcher, link + "launcher-v2.zip"),
           copyFile(launcherArm64, link + "launcher-v2-arm64.zip"),
           writeDamagedMember(launcher, missing + "launcher-v2.zip.gz", Damage::CutShort),
           copyFile(launcherArm64, missing + "launcher-v2-arm64.zip"),
           copyFile(bootstrapper, nul + "bootstrapper-v2.zip"),
           tools::WriteFileAtomically(nul + "launcher-v2.zip", nulNamedLauncher()),
           copyFile(launcherArm64, nul + "launcher-v2-arm64.zip"),
       }) {
    if (err) return err;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: make-fixture-payloads PAYLOAD_DIR OUTDIR\n", stderr);
    return 2;
  }
  if (common::Error err = writeFixtures(argv[1], argv[2])) {
    std::fprintf(stderr, "make-fixture-payloads: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
