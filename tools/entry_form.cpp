#include "tools/entry_form.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <zip.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/file_system.h"
#include "common/format.h"
#include "common/path.h"
#include "containment/containment.h"
#include "installer/installer.h"

namespace tools {
namespace {

using common::Errorf;

constexpr std::uint8_t kCreatorUnix = 3;
constexpr std::uint8_t kCreatorMacOs = 19;
// Following more links than this while resolving one target means a loop.
constexpr int kMaxLinksFollowed = 40;

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> elements;
  while (true) {
    const size_t slash = path.find('/');
    elements.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return elements;
}

std::string joinElements(const std::vector<std::string>& elements) {
  std::string joined;
  for (const std::string& element : elements) {
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  return joined;
}

// What is wrong with an entry name, or "" when it is a clean relative path
// (a directory's trailing "/" aside). Absolute names and names that lead out
// are the containment rule's to refuse, before this.
std::string nameProblem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) return "the name holds a byte that is not printable ASCII";
    if (c == '\\') return "the name holds a backslash; only \"/\" separates elements";
  }
  if (name.ends_with('/')) name.remove_suffix(1);
  for (const std::string_view element : splitPath(name)) {
    if (element == "..") return "the name has a \"..\" element";
    if (element.empty() || element == ".") return "the name has an empty or \".\" element";
  }
  return "";
}

// The name as a disk that ignores letter case compares it: ASCII letters in
// lower case (names are printable ASCII by now), without a directory's "/".
std::string foldedName(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// Follows a link target through the archive's own links, the way the file
// system will once the archive is extracted. `location` holds the elements of
// the directory the target is relative to and becomes the resolved location.
// Returns what is wrong, or nullptr when the target resolves. The shared
// containment rule has already made sure that no target climbs out of the
// tree; what this adds, as a form rule, is that no link runs through a loop.
const char* resolveInsideTree(const std::map<std::string, std::string>& links, std::vector<std::string>& location,
                              std::string_view target, int& linksLeft) {
  if (target.starts_with('/')) return "is absolute";
  for (const std::string_view element : splitPath(target)) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (location.empty()) return "leads out of the archive";
      location.pop_back();
      continue;
    }
    location.emplace_back(element);
    const auto link = links.find(joinElements(location));
    if (link == links.end()) continue;
    if (--linksLeft < 0) return "runs through a loop of symbolic links";
    location.pop_back();
    if (const char* problem = resolveInsideTree(links, location, link->second, linksLeft)) return problem;
  }
  return nullptr;
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

// Deflate makes at most 1032 bytes of 1, so recorded sizes past this are
// refused before anything is set aside for them.
constexpr std::uint64_t kMostInflatedPerByte = 1032;

// Reads an entry's content, from an archive of imageSize bytes, and verifies
// its size and CRC-32. The raw data is inflated here rather than by the ZIP
// library: this check reads every byte of the payload on every build, and
// this way takes a third of the time. Sizes that the data cannot have are
// refused first, so that a small archive cannot make the check set aside
// gigabytes.
common::Result<std::string> readEntry(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat,
                                      std::uint64_t imageSize) {
  const std::uint64_t most = stat.comp_method == ZIP_CM_STORE ? stat.comp_size : stat.comp_size * kMostInflatedPerByte;
  if (stat.comp_size > imageSize || stat.size > most) {
    return {"", Errorf("the data cannot have the recorded sizes (%d compressed, %d uncompressed)", stat.comp_size,
                       stat.size)};
  }
  ZipFile file(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
  if (!file) return {"", Errorf("%s", zip_strerror(archive))};
  std::string raw(static_cast<size_t>(stat.comp_size), '\0');
  zip_int64_t done = 0;
  while (done < static_cast<zip_int64_t>(raw.size())) {
    const zip_int64_t n = zip_fread(file.get(), raw.data() + done, raw.size() - static_cast<size_t>(done));
    if (n < 0) return {"", Errorf("%s", zip_file_strerror(file.get()))};
    if (n == 0) return {"", Errorf("the data ends early")};
    done += n;
  }
  std::string content;
  if (stat.comp_method == ZIP_CM_STORE) {
    content = std::move(raw);
  } else {
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(libdeflate_alloc_decompressor());
    content.resize(static_cast<size_t>(stat.size));
    const libdeflate_result result = libdeflate_deflate_decompress(decompressor.get(), raw.data(), raw.size(),
                                                                   content.data(), content.size(), nullptr);
    if (result == LIBDEFLATE_SHORT_OUTPUT || result == LIBDEFLATE_INSUFFICIENT_SPACE) {
      return {"", Errorf("the data does not have the recorded size")};
    }
    if (result != LIBDEFLATE_SUCCESS) return {"", Errorf("damaged deflate data")};
  }
  if (content.size() != stat.size) return {"", Errorf("the data does not have the recorded size")};
  if (libdeflate_crc32(0, content.data(), content.size()) != stat.crc) return {"", Errorf("CRC error")};
  return {std::move(content), {}};
}

// Whether the installer makes a symbolic link of the entry: a Unix or macOS
// creator, the link type in the external attributes and no trailing "/" (the
// installer's own reading of an entry's kind).
bool installedAsLink(std::uint8_t creator, std::uint32_t attributes, std::string_view name) {
  return (creator == kCreatorUnix || creator == kCreatorMacOs) && ((attributes >> 16) & S_IFMT) == S_IFLNK &&
         !name.ends_with('/');
}

// The containment part of the check: the rule the installer applies to every
// entry it writes, applied here in the same order, so that an archive passes
// this part exactly when the installer, extracting it into a fresh directory,
// refuses none of its entries as leading out. It runs before the form rules,
// so that their stricter demands never hide its verdict.
common::Error checkContainment(zip_t* archive, const std::string& archivePath, std::uint64_t imageSize) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::set<std::string> links;  // the cleaned names of the links made so far
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (rawName == nullptr) return Errorf("%s: entry %d: %s", archivePath, i, zip_strerror(archive));
    const std::string name = rawName;
    auto fail = [&](std::string_view problem) { return Errorf("%s: entry %q: %s", archivePath, name, problem); };

    switch (containment::CheckName(name)) {
      case containment::Verdict::Inside:
        break;
      case containment::Verdict::AbsoluteName:
        return fail("the name is absolute");
      case containment::Verdict::NameIsTheTop:
        return fail("the name stands for the archive's top directory itself");
      case containment::Verdict::ControlCharacter:
        return fail(common::Format("the name holds the control character %s",
                                   containment::FirstControlCharacterText(name)));
      default:
        return fail("the name leads out of the archive");
    }
    // Names the installer keeps for its own hidden files, which it will
    // refuse in an archive too.
    if (containment::HasReservedElement(name)) {
      return fail(common::Format("the name has an element starting with %q, which the installer keeps for its "
                                 "own files",
                                 containment::kReservedPrefix));
    }

    std::uint8_t creator = 0;
    std::uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, ZIP_FL_CENTRAL, &creator, &attributes) != 0) {
      return fail(zip_strerror(archive));
    }
    if (!installedAsLink(creator, attributes, name)) continue;
    // A link the installer cannot read it cannot make either; the form rules
    // below say what is wrong with it.
    zip_stat_t stat;
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0 ||
        (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE) ||
        stat.encryption_method != ZIP_EM_NONE) {
      continue;
    }
    auto [target, readError] = readEntry(archive, index, stat, imageSize);
    if (readError) continue;

    switch (containment::CheckLinkTarget(name, target)) {
      case containment::Verdict::Inside:
        break;
      case containment::Verdict::AbsoluteTarget:
        return fail(common::Format("the symbolic link's target %q is absolute", target));
      case containment::Verdict::ClimbAfterName:
        return fail(common::Format("the symbolic link's target %q has a \"..\" element after a named one", target));
      case containment::Verdict::ControlCharacter:
        return fail(common::Format("the symbolic link's target %q holds the control character %s", target,
                                   containment::FirstControlCharacterText(target)));
      default:
        return fail(common::Format("the symbolic link's target %q leads out of the archive", target));
    }
    // The installer also refuses a link whose directory it reaches through a
    // link; extracting into a fresh directory, those are the links listed
    // before this one.
    const std::string cleaned = common::CleanPath(name);
    const std::string directory = common::DirPath(cleaned);
    for (std::size_t end = directory.find('/'); directory != "."; end = directory.find('/', end + 1)) {
      const std::string reached = directory.substr(0, end);
      if (links.contains(reached)) {
        return fail(common::Format("the symbolic link's directory is reached through the symbolic link %q", reached));
      }
      if (end == std::string::npos) break;
    }
    links.insert(cleaned);
  }
  return {};
}

// The installer's own reader over the whole archive. It takes less for one
// archive than the ZIP library does (one end record closing the image, local
// headers that repeat their central records, no two entries sharing data), so
// an archive passes only when the installer can read every entry of it.
common::Error checkInstallerReads(const std::string& archivePath, std::string_view image) {
  const std::optional<installer::UnreadableEntry> unreadable =
      installer::ReadEveryEntry({reinterpret_cast<const std::uint8_t*>(image.data()), image.size()});
  if (!unreadable) return {};
  if (unreadable->name.empty()) return Errorf("%s: the installer cannot read it (%s)", archivePath, unreadable->err);
  return Errorf("%s: entry %q: the installer cannot read it (%s)", archivePath, unreadable->name, unreadable->err);
}

// The second reading: the ZIP library must read the archive entry for entry
// as the installer's reader does (names as stored bytes, kinds and modes,
// sizes, CRC-32s and the stored data itself), or some other reader may read
// something else than what was checked. Called once the installer has read
// every entry.
common::Error checkReadersAgree(zip_t* archive, const std::string& archivePath, std::string_view image) {
  auto [listing, listErr] =
      installer::ListEveryEntry({reinterpret_cast<const std::uint8_t*>(image.data()), image.size()});
  if (listErr) return Errorf("%s: the installer cannot read it (%s)", archivePath, listErr);
  const auto count = static_cast<std::uint64_t>(zip_get_num_entries(archive, 0));
  if (count != listing.size()) {
    return Errorf("%s: the installer's reader finds %d entries, libzip %d", archivePath, listing.size(), count);
  }
  for (std::uint64_t index = 0; index < count; ++index) {
    const installer::ListedEntry& listed = listing[index];
    auto part = [&](std::string_view what, const std::string& ours, const std::string& theirs) {
      return Errorf("%s: entry %d (%q): the installer's reader and libzip read its %s differently (%s and %s)",
                    archivePath, index, listed.name, what, ours, theirs);
    };
    auto number = [](std::uint64_t value) { return std::to_string(value); };
    zip_stat_t stat;
    if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0) {
      return Errorf("%s: entry %d: %s", archivePath, index, zip_strerror(archive));
    }
    const std::string theirName = stat.name != nullptr ? stat.name : "";
    if (theirName != listed.name) return part("name", common::Quote(listed.name), common::Quote(theirName));
    std::uint8_t creator = 0;
    std::uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, ZIP_FL_CENTRAL, &creator, &attributes) != 0) {
      return Errorf("%s: entry %d: %s", archivePath, index, zip_strerror(archive));
    }
    if (creator != listed.creatorSystem) return part("creator system", number(listed.creatorSystem), number(creator));
    if (attributes != listed.externalAttributes) {
      return part("external attributes", number(listed.externalAttributes), number(attributes));
    }
    if (stat.comp_method != listed.method) return part("compression method", number(listed.method), number(stat.comp_method));
    if (stat.crc != listed.crc32) return part("CRC-32", number(listed.crc32), number(stat.crc));
    if (stat.size != listed.size) return part("size", number(listed.size), number(stat.size));
    if (stat.comp_size != listed.compressedSize) {
      return part("compressed size", number(listed.compressedSize), number(stat.comp_size));
    }
    // The stored bytes themselves: equal data read from one place.
    ZipFile file(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
    if (!file) return Errorf("%s: entry %d: %s", archivePath, index, zip_strerror(archive));
    std::string theirs(static_cast<std::size_t>(stat.comp_size), '\0');
    std::size_t done = 0;
    while (done < theirs.size()) {
      const zip_int64_t n = zip_fread(file.get(), theirs.data() + done, theirs.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done != theirs.size() || image.substr(listed.dataOffset, theirs.size()) != theirs) {
      return part("stored data", "at offset " + number(listed.dataOffset), "elsewhere");
    }
  }
  return {};
}

// The ZIP library's view of an archive held in memory.
common::Result<ZipArchive> openArchive(const std::string& archivePath, std::string_view image) {
  zip_error_t error;
  zip_error_init(&error);
  auto fail = [&] {
    const std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    return common::Result<ZipArchive>{nullptr, Errorf("%s: not a readable ZIP archive (%s)", archivePath, reason)};
  };
  zip_source_t* source = zip_source_buffer_create(image.data(), image.size(), 0, &error);
  if (source == nullptr) return fail();
  ZipArchive archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    zip_source_free(source);
    return fail();
  }
  zip_error_fini(&error);
  return {std::move(archive), {}};
}

}  // namespace

common::Error CheckEntryForm(const std::string& archivePath) {
  auto [image, readError] = common::ReadWholeFile(archivePath);
  if (readError) return readError;
  return CheckEntryForm(archivePath, image);
}

common::Error CheckEntryForm(const std::string& archivePath, std::string_view image) {
  auto [archive, openError] = openArchive(archivePath, image);
  if (openError) return openError;

  if (auto err = checkContainment(archive.get(), archivePath, image.size())) return err;

  // The form rules, stricter than the installer: what the payload must look
  // like, beyond staying inside.
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::set<std::string> directories;
  // Each name as a disk that ignores letter case sees it: ASCII letters in
  // lower case, a directory's trailing "/" dropped; mapped to the entry's name.
  std::map<std::string, std::string> foldedNames;
  std::map<std::string, std::string> links;  // link path without "/" -> target
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (rawName == nullptr) return Errorf("%s: entry %d: %s", archivePath, i, zip_strerror(archive.get()));
    const std::string name = rawName;
    auto fail = [&](std::string_view problem) { return Errorf("%s: entry %q: %s", archivePath, name, problem); };

    if (const std::string problem = nameProblem(name); !problem.empty()) return fail(problem);
    // A Mac's disk usually ignores letter case: two such names would be
    // extracted into one file or directory.
    const auto [clash, isNew] = foldedNames.emplace(foldedName(name), name);
    if (!isNew) {
      return fail(common::Format("the name clashes with that of entry %q on a disk that ignores letter case",
                                 clash->second));
    }

    std::uint8_t creator = 0;
    std::uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), index, ZIP_FL_CENTRAL, &creator, &attributes) != 0) {
      return fail(zip_strerror(archive.get()));
    }
    if (creator != kCreatorUnix) {
      return fail(common::Format("made on creator system %d, not on Unix (3)", creator));
    }
    const std::uint32_t mode = attributes >> 16;
    const std::uint32_t type = mode & S_IFMT;
    const bool isDirectory = name.ends_with('/');
    if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK) {
      return fail("the external attributes carry no file type of a regular file, directory or symbolic link");
    }
    if (isDirectory != (type == S_IFDIR)) {
      return fail(isDirectory ? "the name ends in \"/\" but the file type is not a directory"
                              : "the file type is a directory but the name does not end in \"/\"");
    }

    zip_stat_t stat;
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0) return fail(zip_strerror(archive.get()));
    if (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE) {
      return fail(common::Format("compression method %d; only stored (0) and deflated (8) are allowed",
                                 static_cast<int>(stat.comp_method)));
    }
    if (stat.encryption_method != ZIP_EM_NONE) return fail("the entry is encrypted");

    // Every directory above the entry must already have been listed.
    const std::string_view path = isDirectory ? std::string_view(name).substr(0, name.size() - 1) : name;
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      const std::string parent(path.substr(0, slash));
      if (!directories.contains(parent)) {
        return fail(common::Format("listed before its directory %q", parent + "/"));
      }
    }
    if (isDirectory) {
      directories.emplace(path);
      continue;
    }

    // Reading the whole content verifies its size and CRC-32.
    auto [content, readError] = readEntry(archive.get(), index, stat, image.size());
    if (readError) return fail(common::Format("content cannot be read (%s)", readError));
    if (type == S_IFLNK) {
      if (content.empty()) return fail("the symbolic link has an empty target");
      links.emplace(path, std::move(content));
    }
  }

  // Every link must resolve without a loop, which is known once all links
  // are: a link may come before its target and a target may lie behind
  // another link.
  for (const auto& [path, target] : links) {
    std::vector<std::string> location;
    const std::vector<std::string_view> elements = splitPath(path);
    location.assign(elements.begin(), elements.end() - 1);
    int linksLeft = kMaxLinksFollowed;
    if (const char* problem = resolveInsideTree(links, location, target, linksLeft)) {
      return Errorf("%s: entry %q: the symbolic link's target %q %s", archivePath, path, target, problem);
    }
  }
  if (auto err = checkInstallerReads(archivePath, image)) return err;
  return checkReadersAgree(archive.get(), archivePath, image);
}

}  // namespace tools
