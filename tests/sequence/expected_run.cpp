/*
 * Builds the output and file tree a run should produce, straight from the archive it installs, and
 * brings real log text and real folders into the same textual form so the two sides compare as
 * plain lines. ReadArchive goes through libzip and hands its entries to ProgressLines,
 * AddExtracted and FilesDifferingFrom. The last two use entry contents, so they need entries read
 * with contents. LogLines turns raw output into the "LEVEL message" form that ProgressLines
 * writes. Failures to read an archive are thrown as std::runtime_error.
 */
#include "expected_run.h"

#include <sys/stat.h>
#include <zip.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

#include "testsupport/files.h"

namespace sequencetest {
namespace {

// Discarding closes the archive without writing anything back, which suits one opened read-only.
struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Reads one entry whole, in as many reads as libzip needs. An empty entry skips the loop but still
// goes through the final probe, whose result must be exactly 0: end of data with a matching
// checksum.
std::string readEntry(zip_t* archive, zip_uint64_t index, zip_uint64_t size, const std::string& path) {
  std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive, index, 0));
  if (!file) throw std::runtime_error("cannot open entry " + std::to_string(index) + " of " + path);
  std::string content(size, '\0');
  zip_int64_t done = 0;
  while (static_cast<zip_uint64_t>(done) < size) {
    const zip_int64_t n = zip_fread(file.get(), content.data() + done, size - static_cast<zip_uint64_t>(done));
    if (n <= 0) throw std::runtime_error("cannot read entry " + std::to_string(index) + " of " + path);
    done += n;
  }
  char probe;
  // Reading past the end makes libzip check the CRC-32.
  if (zip_fread(file.get(), &probe, 1) != 0) throw std::runtime_error("bad entry data in " + path);
  return content;
}

std::vector<ArchiveEntry> readArchive(const std::string& path, bool withContents) {
  int openError = 0;
  std::unique_ptr<zip_t, ZipDiscard> archive(zip_open(path.c_str(), ZIP_RDONLY, &openError));
  if (!archive) throw std::runtime_error("cannot open archive " + path);
  std::vector<ArchiveEntry> entries;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t stat;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // The raw flag asks for the name's bytes as stored, without conversion to another encoding.
    if (zip_stat_index(archive.get(), i, ZIP_FL_ENC_RAW, &stat) != 0 ||
        zip_file_get_external_attributes(archive.get(), i, 0, &system, &attributes) != 0) {
      throw std::runtime_error("cannot read the central directory of " + path);
    }
    // The upper 16 bits of the external attributes hold the Unix mode: 0x81A40000 shifted right by
    // 16 is 0100644, which gives permissions 0644 here and the type bits of a regular file below.
    ArchiveEntry entry{stat.name, 'f', static_cast<mode_t>(attributes >> 16 & 07777), stat.crc, ""};
    const std::uint32_t type = attributes >> 16 & S_IFMT;
    // A trailing slash is enough to make a directory, whatever the type bits say, and it wins over
    // a link type.
    if (entry.name.ends_with("/") || type == S_IFDIR) {
      entry.kind = 'd';
    } else if (type == S_IFLNK) {
      entry.kind = 'l';
    }
    // For a link the content is its target, which AddExtracted prints after the arrow.
    if (withContents && entry.kind != 'd') entry.content = readEntry(archive.get(), i, stat.size, path);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string withoutSlash(const std::string& name) {
  return name.ends_with("/") ? name.substr(0, name.size() - 1) : name;
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// Checks only the first 19 characters, and only their shape: a '0' in the pattern stands for any
// digit, other characters must match exactly. A text that passes has at least 19 characters, which
// parseLine relies on.
bool isTime(std::string_view text) {
  constexpr std::string_view kShape = "0000-00-00 00:00:00";
  if (text.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kShape[i] == '0' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

struct Level {
  std::string_view name;
  std::string_view colour;  // the sequence before the time; none for INFO
};

constexpr std::array<Level, 6> kLevels = {{{"CRITICAL", "\x1b[35m"},
                                           {"ERROR", "\x1b[31m"},
                                           {"WARNING", "\x1b[33m"},
                                           {"NOTICE", "\x1b[32m"},
                                           {"INFO", ""},
                                           {"DEBUG", "\x1b[36m"}}};

std::string parseLine(const std::string& line) {
  for (const auto& [level, colour] : kLevels) {
    // INFO's empty colour is a prefix of every line, so this test alone doesn't settle the level;
    // the time and the tag after it do.
    if (!line.starts_with(colour)) continue;
    const std::string_view rest = std::string_view(line).substr(colour.size());
    const std::string tag = " [main] [" + std::string(level) + "]\x1b[0m ";
    // With the colour cut off, "2024-01-02 03:04:05 [main] [INFO]", the reset sequence and " done"
    // give "INFO done".
    if (isTime(rest) && rest.substr(19).starts_with(tag)) {
      return std::string(level) + " " + std::string(rest.substr(19 + tag.size()));
    }
  }
  return "UNPARSED " + line;
}

}  // namespace

// Each pair of path and withContents is read once and cached for the life of the process, so a
// later change to the file goes unseen. The reference stays valid because a map doesn't move its
// elements.
const std::vector<ArchiveEntry>& ReadArchive(const std::string& path, bool withContents) {
  static std::map<std::pair<std::string, bool>, std::vector<ArchiveEntry>> cache;
  auto [it, added] = cache.try_emplace({path, withContents});
  if (added) it->second = readArchive(path, withContents);
  return it->second;
}

std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // Text after the last newline is marked, so a cut-off final line can't pass for a whole one.
      lines.push_back("UNTERMINATED " + text.substr(start));
      break;
    }
    lines.push_back(parseLine(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> ProgressLines(const std::vector<ArchiveEntry>& entries, const std::string& target,
                                       std::size_t count) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < entries.size() && i < count; ++i) {
    const std::string path = target + "/" + withoutSlash(entries[i].name);
    switch (entries[i].kind) {
      case 'd':
        // The trailing space is part of the expected line.
        lines.push_back("INFO Directory created: " + path + " ");
        break;
      case 'l':
        lines.push_back("INFO Symlink created: " + path);
        break;
      default:
        lines.push_back("INFO File created: " + path);
    }
  }
  return lines;
}

void AddDirectory(Tree& tree, const std::string& relative, mode_t mode) {
  tree[relative] = "d " + modeText(mode) + " " + relative;
}

void AddFile(Tree& tree, const std::string& relative, mode_t mode) {
  tree[relative] = "f " + modeText(mode) + " " + relative;
}

// Directories get 0755 less the umask, whatever the archive records; files keep their recorded
// mode less the umask, so 0775 under 022 becomes 0755. Parents that have no entry of their own are
// not added.
void AddExtracted(Tree& tree, const std::vector<ArchiveEntry>& entries, const std::string& under, mode_t umask) {
  for (const ArchiveEntry& entry : entries) {
    const std::string relative = (under.empty() ? "" : under + "/") + withoutSlash(entry.name);
    if (entry.kind == 'd') {
      AddDirectory(tree, relative, 0755 & ~umask);
    } else if (entry.kind == 'l') {
      tree[relative] = "l " + relative + " -> " + entry.content;
    } else {
      AddFile(tree, relative, entry.mode & ~umask);
    }
  }
}

std::vector<std::string> Lines(const Tree& tree) {
  std::vector<std::string> lines;
  for (const auto& [relative, line] : tree) lines.push_back(line);
  return lines;
}

// A missing file counts as differing; directories and links are not compared.
std::vector<std::string> FilesDifferingFrom(const std::vector<ArchiveEntry>& entries, const std::string& root) {
  std::vector<std::string> differing;
  for (const ArchiveEntry& entry : entries) {
    if (entry.kind != 'f') continue;
    const std::string path = root + "/" + entry.name;
    if (!testsupport::PathExists(path) || testsupport::ReadFile(path) != entry.content) {
      differing.push_back(entry.name);
    }
  }
  return differing;
}

std::vector<std::string> PathsUnder(const std::string& root) {
  std::vector<std::string> paths;
  for (const std::string& line : testsupport::ListTree(root)) {
    if (line.starts_with("l ")) {
      // For "l a -> b" the arrow is found at 3, so one character is taken from position 2: "a".
      paths.push_back(line.substr(2, line.find(" -> ") - 2));
    } else {
      paths.push_back(line.substr(7));  // "d 0755 " or "f 0644 "
    }
  }
  return paths;
}

}  // namespace sequencetest
