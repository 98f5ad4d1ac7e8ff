// Reads each input as a ZIP image four ways: with the installer's own reader
// (every entry listed, and its content read through the reader's streams),
// with libzip (on a buffer, ZIP_RDONLY | ZIP_CHECKCONS, each entry's raw
// name, attributes, method, CRC-32, sizes and content as libzip decodes it),
// and as the payload check decides on it. The run stops as a crash when the
// check accepts an input that the two readers read differently: the count of
// entries, or an entry's name as bytes, creator system, external attributes,
// method, CRC-32, sizes or content, or one reader failing where the other
// reads; or when a forward scan of its local headers, as a streaming reader
// makes it, finds other entries. An accepted input is then installed into a
// fresh directory, and the
// run stops when the tree left differs from libzip's reading: a file's content
// or mode, a link's target, a directory, anything more or less, or anything
// new beside the directory. AddressSanitizer and UndefinedBehaviorSanitizer
// watch every reading throughout.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/path.h"
#include "installer/installer.h"
#include "tools/entry_form.h"
#include "zip_reader.h"

namespace {

namespace fs = std::filesystem;

// The most of an entry's content either reader is asked for: an input of a
// fuzzer's length inflates to far less, and a reading cut here differs.
constexpr std::size_t kContentLimit = std::size_t{64} << 20;

// One entry as a reader reads it, content included (or why it could not).
struct Entry {
  std::string name;
  std::uint8_t creatorSystem = 0;
  std::uint32_t externalAttributes = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::string content;
  std::string contentError;  // empty when the content read to its end
};

// A reader's reading of the image: its entries, or why it could not open it.
struct Reading {
  std::string error;
  std::vector<Entry> entries;
};

// Non-printable bytes as \xNN, and at most 200 bytes of a long text, so that
// a name or content read from the input shows as it is.
std::string printable(std::string_view text) {
  std::string shown;
  for (const unsigned char byte : text.substr(0, 200)) {
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown += static_cast<char>(byte);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      shown += escape;
    }
  }
  if (text.size() > 200) shown += "... (" + std::to_string(text.size()) + " bytes)";
  return shown;
}

[[noreturn]] void found(const std::string& heading, const std::vector<std::string>& differences) {
  std::fprintf(stderr, "\n==DIFFERENCE== %s:\n", heading.c_str());
  for (const std::string& difference : differences) std::fprintf(stderr, "  %s\n", difference.c_str());
  std::abort();
}

// The installer's reading: ListEveryEntry, and each entry's content through
// the reader's own stream, as the extraction reads it.
Reading readWithInstaller(std::span<const std::uint8_t> image) {
  Reading reading;
  auto [listing, listErr] = installer::ListEveryEntry(image);
  if (listErr) {
    reading.error = listErr.Text();
    return reading;
  }
  auto [archive, openErr] = installer::ZipArchive::Open(image);
  if (openErr) {
    reading.error = "listed, but then not opened: " + openErr.Text();
    return reading;
  }
  if (archive.Entries().size() != listing.size()) {
    reading.error = "listed " + std::to_string(listing.size()) + " entries, but opened " +
                    std::to_string(archive.Entries().size());
    return reading;
  }
  installer::ImageBytes bytes(image);
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (std::size_t index = 0; index < listing.size(); ++index) {
    const installer::ListedEntry& listed = listing[index];
    Entry entry{listed.name,        listed.creatorSystem, listed.externalAttributes, listed.method, listed.crc32,
                listed.compressedSize, listed.size,       {},                        {}};
    const installer::ZipEntry& zipEntry = archive.Entries()[index];
    auto [reader, err] =
        archive.OpenEntry(zipEntry, bytes, installer::ImageBytes::Lease(bytes, archive.ReadRange(zipEntry)));
    if (err) {
      entry.contentError = err.Text();
    } else {
      while (true) {
        auto [count, readErr] = reader->Read(buffer);
        if (readErr) {
          entry.contentError = readErr.Text();
          break;
        }
        if (count == 0) break;
        entry.content.append(reinterpret_cast<const char*>(buffer.data()), count);
        if (entry.content.size() > kContentLimit) {
          entry.contentError = "longer than the fuzzer reads";
          break;
        }
      }
    }
    reading.entries.push_back(std::move(entry));
  }
  return reading;
}

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// libzip's reading, as the payload check opens the archive: every entry's
// raw name and central attributes, its stat, and its content as libzip
// decodes it (and checks its CRC-32).
Reading readWithLibzip(std::span<const std::uint8_t> image) {
  Reading reading;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(image.data(), image.size(), 0, &error);
  std::unique_ptr<zip_t, ZipDiscard> archive;
  if (source != nullptr) {
    archive.reset(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) zip_source_free(source);
  }
  if (!archive) {
    reading.error = zip_error_strerror(&error);
    zip_error_fini(&error);
    return reading;
  }
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<char> buffer(64 * 1024);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    Entry entry;
    zip_stat_t stat;
    const char* name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (name == nullptr || zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 ||
        zip_file_get_external_attributes(archive.get(), index, ZIP_FL_CENTRAL, &entry.creatorSystem,
                                         &entry.externalAttributes) != 0) {
      reading.error = "entry " + std::to_string(i) + ": " + zip_strerror(archive.get());
      return reading;
    }
    entry.name = name;
    entry.method = static_cast<std::uint16_t>(stat.comp_method);
    entry.crc32 = stat.crc;
    entry.compressedSize = stat.comp_size;
    entry.size = stat.size;
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive.get(), index, 0));
    if (!file) {
      entry.contentError = zip_strerror(archive.get());
    } else {
      while (true) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
          entry.contentError = zip_file_strerror(file.get());
          break;
        }
        if (n == 0) break;
        entry.content.append(buffer.data(), static_cast<std::size_t>(n));
        if (entry.content.size() > kContentLimit) {
          entry.contentError = "longer than the fuzzer reads";
          break;
        }
      }
    }
    reading.entries.push_back(std::move(entry));
  }
  return reading;
}

std::string number(std::uint64_t value) { return std::to_string(value); }

// Every way in which the two readings differ.
std::vector<std::string> readingsDiffer(const Reading& ours, const Reading& libzip) {
  std::vector<std::string> differences;
  auto differ = [&differences](const std::string& what, const std::string& a, const std::string& b) {
    if (a != b) differences.push_back(what + "\n    installer: " + a + "\n    libzip:    " + b);
  };
  const auto failure = [](const Reading& reading) {
    return reading.error.empty() ? std::string("reads") : "cannot read it (" + reading.error + ")";
  };
  differ("the archive", failure(ours), failure(libzip));
  if (!differences.empty()) return differences;
  if (!ours.error.empty()) return differences;
  differ("the count of entries", number(ours.entries.size()), number(libzip.entries.size()));
  for (std::size_t index = 0; index < std::min(ours.entries.size(), libzip.entries.size()); ++index) {
    const Entry& a = ours.entries[index];
    const Entry& b = libzip.entries[index];
    const std::string which = "entry " + number(index) + " (\"" + printable(a.name) + "\"): ";
    differ(which + "name", printable(a.name), printable(b.name));
    differ(which + "creator system", number(a.creatorSystem), number(b.creatorSystem));
    differ(which + "external attributes", number(a.externalAttributes), number(b.externalAttributes));
    differ(which + "method", number(a.method), number(b.method));
    differ(which + "CRC-32", number(a.crc32), number(b.crc32));
    differ(which + "compressed size", number(a.compressedSize), number(b.compressedSize));
    differ(which + "size", number(a.size), number(b.size));
    // Either reader's error text is its own: only whether the content reads,
    // and to which bytes, must agree.
    const auto content = [](const Entry& entry) {
      return entry.contentError.empty() ? "\"" + printable(entry.content) + "\""
                                        : "unreadable (" + entry.contentError + ")";
    };
    if (a.contentError.empty() != b.contentError.empty() || (a.contentError.empty() && a.content != b.content)) {
      differences.push_back(which + "content\n    installer: " + content(a) + "\n    libzip:    " + content(b));
    }
  }
  return differences;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string modeText(std::uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// What stands at path, without following a link: its kind, its permission
// bits, and what a file or link holds.
std::string described(const fs::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return "nothing";
  if (S_ISLNK(status.st_mode)) {
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    return error ? "an unreadable link" : "link to \"" + printable(target.string()) + "\"";
  }
  if (S_ISREG(status.st_mode)) return "file, mode " + modeText(status.st_mode) + ", \"" + printable(readFile(path)) + "\"";
  if (S_ISDIR(status.st_mode)) return "directory, mode " + modeText(status.st_mode);
  return "something else, mode " + modeText(status.st_mode);
}

// What a directory holds, at every depth, without following links: each
// path below it with what stands there, and each file's whole content.
void list(const fs::path& directory, const std::string& prefix, std::map<std::string, std::string>& items,
          std::map<std::string, std::string>& contents) {
  std::error_code error;
  for (fs::directory_iterator item(directory, error), end; !error && item != end; item.increment(error)) {
    const std::string name = prefix + item->path().filename().string();
    items[name] = described(item->path());
    const fs::file_status status = fs::symlink_status(item->path());
    if (fs::is_regular_file(status)) contents[name] = readFile(item->path());
    if (fs::is_directory(status)) list(item->path(), name + "/", items, contents);
  }
  if (error) items[prefix + "(unlisted)"] = error.message();
}

// The tree that libzip's reading of an accepted archive makes: each entry at
// its name, a directory with the mode every extracted directory gets, a file
// with its permission bits and content, a link to its content.
void expectedTree(const Reading& libzip, std::map<std::string, std::string>& items,
                  std::map<std::string, std::string>& contents) {
  for (const Entry& entry : libzip.entries) {
    const std::uint32_t mode = entry.externalAttributes >> 16;
    std::string path = entry.name;
    if (path.ends_with('/')) path.pop_back();
    if (entry.name.ends_with('/') || (mode & S_IFMT) == S_IFDIR) {
      items[path] = "directory, mode 0755";
    } else if ((mode & S_IFMT) == S_IFLNK) {
      items[path] = "link to \"" + printable(entry.content) + "\"";
    } else {
      items[path] = "file, mode " + modeText(mode) + ", \"" + printable(entry.content) + "\"";
      contents[path] = entry.content;
    }
  }
}

// base/            made once per process, under TMPDIR, removed at its end
//   sentinel
//   tree/          each accepted input's installation, removed after it
struct Sandbox {
  std::string base;
  std::string tree;
  std::map<std::string, std::string> beside;
};

const Sandbox& sandbox() {
  static const Sandbox* const box = new Sandbox([] {
    // Modes are compared as the archive gives them, so none is masked.
    ::umask(0);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/reading-fuzzer-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "\nreading fuzzer: cannot make its scratch directory %s\n", pattern.c_str());
      std::abort();
    }
    Sandbox made;
    made.base = fs::canonical(pattern).string();
    made.tree = made.base + "/tree";
    std::ofstream(made.base + "/sentinel") << "beside";
    std::map<std::string, std::string> contents;
    list(made.base, "", made.beside, contents);
    return made;
  }());
  static const int removal = std::atexit([] { fs::remove_all(box->base); });
  (void)removal;
  return *box;
}

// Installs the accepted image into a fresh directory, within a transaction
// over its parent as the installation has one, committed so that it leaves
// nothing of its own, and compares the tree with libzip's reading.
void installAndCompare(std::span<const std::uint8_t> image, const Reading& libzip) {
  const Sandbox& box = sandbox();
  std::vector<std::string> differences;
  {
    rollback::Transaction transaction;
    if (auto err = transaction.Begin(box.base, rollback::OneRecord(box.base + "/records/launcherpath", S_IFREG | 0755), {})) {
      found("no transaction could begin", {err.Text()});
    }
    auto [path, err] = installer::Install(image, box.tree, installer::ExistingTarget::ExtractInto, {}, transaction);
    if (err) differences.push_back("the installation fails: " + err.Text());
    if (auto commitErr = transaction.Commit({})) found("the transaction could not be committed", {commitErr.Text()});
  }

  std::map<std::string, std::string> items, contents, expectedItems, expectedContents;
  // An archive without entries makes no directory.
  if (fs::exists(fs::symlink_status(box.tree))) list(box.tree, "", items, contents);
  expectedTree(libzip, expectedItems, expectedContents);
  std::error_code error;
  fs::remove_all(box.tree, error);
  if (error) found("the installation's directory cannot be removed", {box.tree + ": " + error.message()});
  std::map<std::string, std::string> beside, besideContents;
  list(box.base, "", beside, besideContents);
  if (beside != box.beside) differences.push_back("something changed beside the installation's directory");

  std::set<std::string> names;
  for (const auto& [name, what] : items) names.insert(name);
  for (const auto& [name, what] : expectedItems) names.insert(name);
  for (const std::string& name : names) {
    const auto at = [&name](const std::map<std::string, std::string>& tree) {
      const auto item = tree.find(name);
      return item == tree.end() ? std::string("nothing") : item->second;
    };
    if (at(items) != at(expectedItems) || contents[name] != expectedContents[name]) {
      differences.push_back("what stands at \"" + printable(name) + "\"\n    installed: " + at(items) +
                            "\n    libzip:    " + at(expectedItems));
    }
  }

  if (!differences.empty()) found("the check accepts it, and the installation differs from libzip's reading", differences);
}

// A third reader, which never looks at the directory, as one that reads a
// stream must: from the image's first byte, local header after local header,
// each entry's data as long as its local header says (under a data
// descriptor, as the central record says, which such a reader finds by
// searching for the descriptor), then the descriptor, until the central
// directory's signature. What the check accepts, it must read as the
// installer does: the same entries, in order, each one's data where the
// installer's reader finds it. What it says is wrong, or nothing.
std::vector<std::string> forwardScanDiffers(std::span<const std::uint8_t> image) {
  auto [listing, listErr] = installer::ListEveryEntry(image);
  if (listErr) return {"the installer's reader lists nothing: " + listErr.Text()};
  const auto le16 = [&](std::uint64_t at) { return std::uint32_t{image[at]} | std::uint32_t{image[at + 1]} << 8; };
  const auto le32 = [&](std::uint64_t at) { return le16(at) | le16(at + 2) << 16; };
  std::uint64_t at = 0;
  for (std::size_t index = 0;; ++index) {
    if (at + 4 > image.size()) return {"the forward scan runs off the image at offset " + number(at)};
    const std::uint32_t signature = le32(at);
    if (signature == 0x02014b50 || signature == 0x06054b50) {
      if (index == listing.size()) return {};
      return {"the forward scan finds " + number(index) + " entries, the installer " + number(listing.size())};
    }
    if (signature != 0x04034b50 || at + 30 > image.size()) {
      return {"the forward scan finds no local header at offset " + number(at)};
    }
    if (index >= listing.size()) return {"the forward scan finds an entry the installer does not, at offset " + number(at)};
    const installer::ListedEntry& listed = listing[index];
    const std::uint64_t nameLength = le16(at + 26);
    const std::uint64_t dataOffset = at + 30 + nameLength + le16(at + 28);
    if (dataOffset > image.size()) return {"the forward scan runs off the image at offset " + number(at)};
    const std::string name(reinterpret_cast<const char*>(image.data() + at + 30), nameLength);
    if (name != listed.name || dataOffset != listed.dataOffset) {
      return {"the forward scan reads entry " + number(index) + " as \"" + printable(name) + "\" at offset " +
              number(dataOffset) + ", the installer as \"" + printable(listed.name) + "\" at offset " +
              number(listed.dataOffset)};
    }
    const bool descriptor = (le16(at + 6) & 0x0008) != 0;
    at = dataOffset + (descriptor ? listed.compressedSize : le32(at + 18));
    if (descriptor) at += at + 4 <= image.size() && le32(at) == 0x08074b50 ? 16 : 12;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  const Reading ours = readWithInstaller(image);
  const Reading libzip = readWithLibzip(image);
  const common::Error refusal =
      tools::CheckEntryForm("input.zip", std::string_view(reinterpret_cast<const char*>(data), size));
  if (refusal) return 0;
  const std::vector<std::string> differences = readingsDiffer(ours, libzip);
  if (!differences.empty()) found("the check accepts it, and the two readers read it differently", differences);
  if (const std::vector<std::string> scan = forwardScanDiffers(image); !scan.empty()) {
    found("the check accepts it, and a forward scan of its local headers reads it differently", scan);
  }
  installAndCompare(image, libzip);
  return 0;
}
