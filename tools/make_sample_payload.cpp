// make-sample-payload: writes the three archives of a sample payload, shaped
// like a shipped build, into a folder:
//
//   make-sample-payload [--full-size] [--many-entries] [--launcher-version=VERSION] OUTDIR
//
// bootstrapper-v2.zip (13 entries: 5 directories, 8 files) and
// launcher-v2.zip / launcher-v2-arm64.zip (295 entries each: 164 directories,
// 117 files, 14 symbolic links). The two launcher archives differ only in the
// architecture marker and one architecture-specific resource file, which the
// arm64 archive also lists last. Small by default (a few MB in all);
// --full-size makes launcher archives of about 120 MB and a bootstrapper of
// about 4.7 MB for benchmarks. --many-entries adds to each launcher archive
// 40,000 small files (0.2 to 6 KB) in 40 x 40 folders, for benchmarks of the
// cost each entry carries. The output is the same, byte for byte, on every
// run.
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/file_system.h"
#include "common/format.h"
#include "common/little_endian.h"
#include "common/path.h"
#include "sample_content.h"
#include "tools/file_io.h"

namespace {

using common::Errorf;

enum class Kind { Directory, File, Symlink };
enum class Filler { Code, Text, Packed, Literal };

struct SampleEntry {
  std::string name;  // directories end in "/"
  Kind kind;
  std::uint32_t mode;  // permission bits
  Filler filler = Filler::Literal;
  double share = 0;     // of the archive's scale, for Code, Text and Random
  std::string literal;  // content for Literal, target for Symlink
  std::string seed;     // seeds the filler; the name when empty
  std::size_t size = 0;  // when not 0, the filler's size in bytes, whatever the scale
};

// All entries carry one fixed time: 2023-06-01 12:00:00.
constexpr std::uint16_t kDosTime = 12 << 11;
constexpr std::uint16_t kDosDate = ((2023 - 1980) << 9) | (6 << 5) | 1;
// Version made by, as written into the central directory: Unix, 3.0.
constexpr std::uint8_t kMadeByVersion = 30;

// Uncompressed bytes per launcher archive, roughly; the ZIP comes to about
// 55 per cent of it, some 40 per cent of the ZIP being stored packed assets.
constexpr double kLauncherScaleSmall = 3.6e6;
constexpr double kLauncherScaleFull = 218.0e6;
constexpr double kBootstrapperScaleSmall = 0.6e6;
constexpr double kBootstrapperScaleFull = 12.6e6;

constexpr std::string_view kLicence =
    "Copyright (c) Orvessa. All rights reserved.\n\n"
    "This software is licensed, not sold. Use of it is subject to the licence agreement\n"
    "that accompanies the product.\n";

void addDirectory(std::vector<SampleEntry>& entries, std::string name, std::uint32_t mode) {
  entries.push_back({std::move(name), Kind::Directory, mode, Filler::Literal, 0, "", ""});
}

void addFile(std::vector<SampleEntry>& entries, std::string name, std::uint32_t mode, Filler filler, double share,
             std::string seed = "") {
  entries.push_back({std::move(name), Kind::File, mode, filler, share, "", std::move(seed)});
}

void addLiteral(std::vector<SampleEntry>& entries, std::string name, std::uint32_t mode, std::string content) {
  entries.push_back({std::move(name), Kind::File, mode, Filler::Literal, 0, std::move(content), ""});
}

void addSymlink(std::vector<SampleEntry>& entries, std::string name, std::string target) {
  entries.push_back({std::move(name), Kind::Symlink, 0755, Filler::Literal, 0, std::move(target), ""});
}

// The hidden patch-metadata folder of every archive: 5 directories, 6 files.
void addPatchMetadata(std::vector<SampleEntry>& entries, const std::string& version) {
  std::string versionFolder = version;
  std::replace(versionFolder.begin(), versionFolder.end(), '/', '_');
  if (versionFolder.empty() || versionFolder == "." || versionFolder == "..") versionFolder = "development";
  const std::string manifests = ".patchinfo/manifests/" + versionFolder + "/";
  addDirectory(entries, ".patchinfo/", 0755);
  addLiteral(entries, ".patchinfo/version", 0644, version);
  addDirectory(entries, ".patchinfo/repository/", 0755);
  addFile(entries, ".patchinfo/repository/repository.json", 0644, Filler::Text, 0.0004);
  addLiteral(entries, ".patchinfo/repository/repository.json.sig", 0644,
             tools::SampleContent(tools::SampleContent::SeedOf(version + "repository")).Random(256));
  addDirectory(entries, ".patchinfo/manifests/", 0755);
  addDirectory(entries, manifests, 0755);
  addFile(entries, manifests + "manifest.json", 0644, Filler::Text, 0.002);
  addLiteral(entries, manifests + "manifest.json.sig", 0666,
             tools::SampleContent(tools::SampleContent::SeedOf(version + "manifest")).Random(256));
  addDirectory(entries, ".patchinfo/keys/", 0755);
  addLiteral(entries, ".patchinfo/keys/public.pem", 0644,
             "-----BEGIN PUBLIC KEY-----\n" +
                 tools::SampleContent(tools::SampleContent::SeedOf("public key")).Text(400) +
                 "\n-----END PUBLIC KEY-----\n");
}

std::vector<SampleEntry> bootstrapperEntries() {
  std::vector<SampleEntry> entries;
  addFile(entries, "bootstrapper", 0700, Filler::Code, 0.97);
  addLiteral(entries, "LICENSE.txt", 0600, std::string(kLicence));
  addPatchMetadata(entries, "1.8.0");
  return entries;
}

// An application bundle with four framework bundles, localisations and data
// files; directories 0700, executables and libraries 0700, other files 0600.
std::vector<SampleEntry> launcherEntries(const std::string& launcherVersion, std::string_view architecture) {
  std::vector<SampleEntry> entries;
  addLiteral(entries, "LICENSE.txt", 0600, std::string(kLicence));
  addPatchMetadata(entries, launcherVersion);

  const std::string app = "Orvessa Launcher.app/";
  const std::string contents = app + "Contents/";
  for (const std::string& dir :
       {app, contents, contents + "MacOS/", contents + "Frameworks/", contents + "Resources/"}) {
    addDirectory(entries, dir, 0700);
  }
  addLiteral(entries, contents + "PkgInfo", 0600, "APPL????");
  addFile(entries, contents + "Info.plist", 0600, Filler::Text, 0.0004);
  addFile(entries, contents + "MacOS/Orvessa Launcher", 0700, Filler::Code, 0.30);
  addFile(entries, contents + "MacOS/Launcher Helper", 0700, Filler::Code, 0.03);

  // Each framework's current-version alias and the aliases beside it are
  // relative links that point into the current version: 14 in all.
  struct Framework {
    std::string name;
    bool helpers;
  };
  const std::array<Framework, 4> frameworks = {
      {{"Launcher Core", false}, {"Launcher Interface", false}, {"Patch Engine", true}, {"Web Content", true}}};
  for (const Framework& framework : frameworks) {
    const std::string root = contents + "Frameworks/" + framework.name + ".framework/";
    const std::string version = root + "Versions/A/";
    addDirectory(entries, root, 0700);
    addSymlink(entries, root + framework.name, "Versions/Current/" + framework.name);
    addSymlink(entries, root + "Resources", "Versions/Current/Resources");
    addDirectory(entries, root + "Versions/", 0700);
    addDirectory(entries, version, 0700);
    addSymlink(entries, root + "Versions/Current", "A");
    addFile(entries, version + framework.name, 0700, Filler::Code, 0.08);
    addDirectory(entries, version + "Resources/", 0700);
    addFile(entries, version + "Resources/Info.plist", 0600, Filler::Text, 0.0003);
    if (framework.helpers) {
      addSymlink(entries, root + "Helpers", "Versions/Current/Helpers");
      addDirectory(entries, version + "Helpers/", 0700);
      addFile(entries, version + "Helpers/" + framework.name + " Helper", 0700, Filler::Code, 0.01);
    }
  }
  for (const char* library : {"libpatchdelta.dylib", "libcrashreport.dylib", "libcompression.dylib"}) {
    addFile(entries, contents + "Frameworks/" + library, 0700, Filler::Code, 0.02);
  }

  const std::string resources = contents + "Resources/";
  addFile(entries, resources + "AppIcon.icns", 0600, Filler::Packed, 0.01);
  addLiteral(entries, resources + "architecture", 0600, std::string(architecture) + "\n");
  addFile(entries, resources + "native-runtime.bin", 0600, Filler::Code, 0.04,
          "native-runtime.bin " + std::string(architecture));
  constexpr std::array<std::string_view, 40> kLocalisations = {
      "Base",  "ar", "ca", "cs", "da", "de", "el", "en", "en_AU", "en_GB", "es",    "es_419", "fi", "fr",
      "fr_CA", "he", "hi", "hr", "hu", "id", "it", "ja", "ko",    "ms",    "nb",    "nl",     "pl", "pt_BR",
      "pt_PT", "ro", "ru", "sk", "sv", "th", "tr", "uk", "vi",    "zh_CN", "zh_HK", "zh_TW"};
  for (const std::string_view localisation : kLocalisations) {
    const std::string folder = resources + std::string(localisation) + ".lproj/";
    addDirectory(entries, folder, 0700);
    addFile(entries, folder + "Localizable.strings", 0600, Filler::Text, 0.0005);
  }

  // Data packs: 5 packs of 18 sections (96 directories) holding 50 files,
  // half of them packed assets that barely compress.
  const std::string data = resources + "Data Files/";
  addDirectory(entries, data, 0700);
  std::vector<std::string> sections;
  for (int pack = 1; pack <= 5; ++pack) {
    const std::string packFolder = data + common::Format("Pack %d/", pack);
    addDirectory(entries, packFolder, 0700);
    for (int section = 1; section <= 18; ++section) {
      sections.push_back(packFolder + common::Format("Section %d/", section));
      addDirectory(entries, sections.back(), 0700);
    }
  }
  for (std::size_t i = 0; i < 50; ++i) {
    const std::string& section = sections[(i * 7) % sections.size()];
    if (i % 2 == 0) {
      addFile(entries, section + common::Format("chunk %d.pak", static_cast<int>(i)), 0600, Filler::Packed, 0.009);
    } else {
      addFile(entries, section + common::Format("chunk %d.json", static_cast<int>(i)), 0600, Filler::Text, 0.004);
    }
  }
  return entries;
}

// Many small files, as a launcher's content packs and localised resources
// come: 40 groups of 40 sets of 25 files, from 200 bytes to 6 KB, sizes
// spread evenly on a log scale (small files outnumber larger ones, as on a
// real disk). Five in six are text-like and deflated; the others are nearly
// random bytes that barely compress, as small images are, and stored.
void addManyEntries(std::vector<SampleEntry>& entries) {
  constexpr int kGroups = 40;
  constexpr int kSets = 40;
  constexpr int kFiles = 25;
  constexpr double kSmallest = 200;
  constexpr double kLargest = 6144;
  const std::string assets = "Orvessa Launcher.app/Contents/Resources/Assets/";
  addDirectory(entries, assets, 0700);
  for (int group = 0; group < kGroups; ++group) {
    const std::string groupFolder = assets + common::Format("Group %d/", group);
    addDirectory(entries, groupFolder, 0700);
    for (int set = 0; set < kSets; ++set) {
      const std::string setFolder = groupFolder + common::Format("Set %d/", set);
      addDirectory(entries, setFolder, 0700);
      for (int file = 0; file < kFiles; ++file) {
        const bool text = (group * kSets * kFiles + set * kFiles + file) % 6 != 5;
        const std::string name = setFolder + common::Format(text ? "item %d.json" : "item %d.bin", file);
        // The top 53 bits of the name's hash, as a fraction in [0, 1).
        const double draw =
            static_cast<double>(tools::SampleContent::SeedOf(name) >> 11) / static_cast<double>(1ULL << 53);
        SampleEntry entry{name, Kind::File, 0600, text ? Filler::Text : Filler::Packed, 0, "", ""};
        entry.size = static_cast<std::size_t>(kSmallest * std::pow(kLargest / kSmallest, draw));
        entries.push_back(std::move(entry));
      }
    }
  }
}

// Byte order of the names lists every directory before what it holds.
void sortEntries(std::vector<SampleEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const SampleEntry& a, const SampleEntry& b) { return a.name < b.name; });
}

std::string contentOf(const SampleEntry& entry, double scale) {
  const auto size = entry.size != 0 ? entry.size : static_cast<std::size_t>(entry.share * scale);
  tools::SampleContent filler(tools::SampleContent::SeedOf(entry.seed.empty() ? entry.name : entry.seed));
  switch (entry.filler) {
    case Filler::Code:
      return filler.Code(size);
    case Filler::Text:
      return filler.Text(size);
    case Filler::Packed:
      return filler.Packed(size);
    case Filler::Literal:
      return entry.literal;
  }
  return "";
}

// The ZIP library records its own version in the central directory's
// version-made-by field; the payload's archives say Unix, 3.0.
common::Error setMadeByVersion(const std::string& path) {
  auto [bytes, readError] = common::ReadWholeFile(path);
  if (readError) return readError;
  const auto* const image = reinterpret_cast<const std::uint8_t*>(bytes.data());
  constexpr std::size_t kEndRecordSize = 22;
  if (bytes.size() < kEndRecordSize) return Errorf("%s: too short for a ZIP archive", path);
  const std::size_t end = bytes.size() - kEndRecordSize;  // the archive has no comment
  if (common::ReadLittleEndian32(image + end) != 0x06054b50) return Errorf("%s: no end of central directory", path);
  const std::uint32_t count = common::ReadLittleEndian16(image + end + 10);
  std::size_t offset = common::ReadLittleEndian32(image + end + 16);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (offset + 46 > end || common::ReadLittleEndian32(image + offset) != 0x02014b50) {
      return Errorf("%s: damaged central directory", path);
    }
    bytes[offset + 4] = static_cast<char>(kMadeByVersion);
    offset += 46 + common::ReadLittleEndian16(image + offset + 28) + common::ReadLittleEndian16(image + offset + 30) +
              common::ReadLittleEndian16(image + offset + 32);
  }
  return tools::WriteFileAtomically(path, bytes);
}

common::Error writeArchive(const std::string& path, const std::vector<SampleEntry>& entries, double scale) {
  const std::string temporary = path + ".partial";
  int openError = 0;
  zip_t* archive = zip_open(temporary.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &openError);
  if (archive == nullptr) return Errorf("Couldn't create %s (libzip error %d)", temporary, openError);
  // The contents must live until the archive is closed and written.
  std::vector<std::string> contents;
  contents.reserve(entries.size());
  auto fail = [&](const std::string& name) {
    const common::Error err = Errorf("Couldn't add %q to %s (%s)", name, path, zip_strerror(archive));
    zip_discard(archive);
    return err;
  };
  for (const SampleEntry& entry : entries) {
    zip_int64_t index = 0;
    std::uint32_t type = S_IFDIR;
    if (entry.kind == Kind::Directory) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      contents.push_back(contentOf(entry, scale));
      zip_source_t* source = zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
      if (source == nullptr) return fail(entry.name);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
      if (index < 0) zip_source_free(source);
      type = entry.kind == Kind::Symlink ? S_IFLNK : S_IFREG;
    }
    if (index < 0) return fail(entry.name);
    const auto at = static_cast<zip_uint64_t>(index);
    // Packed assets, links and tiny files are stored; everything else deflated.
    const bool store = entry.kind != Kind::File || entry.filler == Filler::Packed || entry.filler == Filler::Literal;
    if (zip_set_file_compression(archive, at, store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, (type | entry.mode) << 16) != 0 ||
        zip_file_set_dostime(archive, at, kDosTime, kDosDate, 0) != 0) {
      return fail(entry.name);
    }
  }
  if (zip_close(archive) != 0) return fail("(closing)");
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    return Errorf("Couldn't rename %s to %s (%s)", temporary, path, std::strerror(errno));
  }
  return setMadeByVersion(path);
}

int usage() {
  std::fputs("usage: make-sample-payload [--full-size] [--many-entries] [--launcher-version=VERSION] OUTDIR\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool fullSize = false;
  bool manyEntries = false;
  std::string launcherVersion = "2023.13";
  std::string outputDir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--full-size") {
      fullSize = true;
    } else if (arg == "--many-entries") {
      manyEntries = true;
    } else if (arg.starts_with("--launcher-version=")) {
      launcherVersion = arg.substr(arg.find('=') + 1);
    } else if (arg == "--launcher-version" && i + 1 < argc) {
      launcherVersion = argv[++i];
    } else if (!arg.starts_with("-") && outputDir.empty()) {
      outputDir = arg;
    } else {
      return usage();
    }
  }
  if (outputDir.empty()) return usage();
  if (::mkdir(outputDir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "make-sample-payload: Couldn't create %s (%s)\n", outputDir.c_str(), std::strerror(errno));
    return 1;
  }

  std::vector<SampleEntry> bootstrapper = bootstrapperEntries();
  std::vector<SampleEntry> launcher = launcherEntries(launcherVersion, "x86_64");
  std::vector<SampleEntry> launcherArm64 = launcherEntries(launcherVersion, "arm64");
  if (manyEntries) {
    addManyEntries(launcher);
    addManyEntries(launcherArm64);
  }
  sortEntries(bootstrapper);
  sortEntries(launcher);
  sortEntries(launcherArm64);
  // The arm64 archive lists its architecture-specific resource last.
  const auto nativeRuntime = std::find_if(launcherArm64.begin(), launcherArm64.end(), [](const SampleEntry& entry) {
    return entry.name.ends_with("/native-runtime.bin");
  });
  std::rotate(nativeRuntime, nativeRuntime + 1, launcherArm64.end());

  const double launcherScale = fullSize ? kLauncherScaleFull : kLauncherScaleSmall;
  const double bootstrapperScale = fullSize ? kBootstrapperScaleFull : kBootstrapperScaleSmall;
  struct Job {
    std::string path;
    const std::vector<SampleEntry>* entries;
    double scale;
    common::Error err;
  };
  std::array<Job, 3> jobs = {{
      {common::JoinPath({outputDir, "launcher-v2.zip"}), &launcher, launcherScale, {}},
      {common::JoinPath({outputDir, "launcher-v2-arm64.zip"}), &launcherArm64, launcherScale, {}},
      {common::JoinPath({outputDir, "bootstrapper-v2.zip"}), &bootstrapper, bootstrapperScale, {}},
  }};
  // libzip converts entry times with the C library's time-zone functions;
  // reading the zone once here, before the threads, keeps them from racing
  // to initialise it.
  ::tzset();
  std::vector<std::thread> workers;
  for (Job& job : jobs) {
    workers.emplace_back([&job] { job.err = writeArchive(job.path, *job.entries, job.scale); });
  }
  for (std::thread& worker : workers) worker.join();
  int status = 0;
  for (const Job& job : jobs) {
    if (job.err) {
      std::fprintf(stderr, "make-sample-payload: %s\n", job.err.Text().c_str());
      status = 1;
    }
  }
  return status;
}
