// The generated sample payload has the shape of a shipped one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/process.h"

namespace {

struct Entry {
  std::string name;
  char kind;  // 'd', 'f' or 'l'
  unsigned mode;
  std::string content;
};

std::vector<Entry> readArchive(const std::string& name) {
  const std::string path = std::string(PAYLOAD_DIR) + "/" + name;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << path;
  std::vector<Entry> entries;
  if (archive == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_uint8_t creator = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, index, 0, &creator, &attributes);
    const unsigned mode = attributes >> 16;
    const char kind = S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'l' : 'f';
    std::string content;
    if (kind != 'd') {
      zip_file_t* file = zip_fopen_index(archive, index, 0);
      char buffer[65536];
      for (zip_int64_t n; (n = zip_fread(file, buffer, sizeof buffer)) > 0;) content.append(buffer, n);
      zip_fclose(file);
    }
    entries.push_back({zip_get_name(archive, index, 0), kind, mode & 07777, std::move(content)});
  }
  zip_discard(archive);
  return entries;
}

std::map<char, int> countKinds(const std::vector<Entry>& entries) {
  std::map<char, int> counts;
  for (const Entry& entry : entries) ++counts[entry.kind];
  return counts;
}

TEST(SamplePayload, BootstrapperHasTheShippedShape) {
  const std::vector<Entry> entries = readArchive("bootstrapper-v2.zip");
  EXPECT_EQ(countKinds(entries), (std::map<char, int>{{'d', 5}, {'f', 8}}));
  for (const Entry& entry : entries) {
    if (entry.name == "bootstrapper") {
      EXPECT_EQ(entry.mode, 0700u);
    }
    if (entry.name == "LICENSE.txt") {
      EXPECT_EQ(entry.mode, 0600u);
    }
    if (entry.name.starts_with(".patchinfo/") && entry.kind == 'f') {
      EXPECT_TRUE(entry.mode == 0644u || entry.mode == 0666u) << entry.name;
    }
  }
}

TEST(SamplePayload, LaunchersHaveTheShippedShapeAndDifferOnlyInTheArchitecture) {
  const std::vector<Entry> x86_64 = readArchive("launcher-v2.zip");
  const std::vector<Entry> arm64 = readArchive("launcher-v2-arm64.zip");
  for (const std::vector<Entry>* entries : {&x86_64, &arm64}) {
    EXPECT_EQ(countKinds(*entries), (std::map<char, int>{{'d', 164}, {'f', 117}, {'l', 14}}));
    for (const Entry& entry : *entries) {
      if (entry.name == ".patchinfo/version") {
        EXPECT_EQ(entry.content, LAUNCHER_VERSION);
      }
      if (entry.kind == 'l') {
        EXPECT_EQ(entry.mode, 0755u);
        EXPECT_NE(entry.content.front(), '/') << entry.name;
      } else if (entry.name.starts_with("Orvessa Launcher.app/")) {
        EXPECT_TRUE(entry.mode == 0700u || entry.mode == 0600u) << entry.name;
      }
    }
  }
  ASSERT_EQ(x86_64.size(), arm64.size());
  // The arm64 archive lists its architecture-specific resource last.
  const std::string nativeRuntime = "Orvessa Launcher.app/Contents/Resources/native-runtime.bin";
  EXPECT_EQ(arm64.back().name, nativeRuntime);
  EXPECT_NE(x86_64.back().name, nativeRuntime);

  std::map<std::string, const Entry*> byName;
  for (const Entry& entry : arm64) byName[entry.name] = &entry;
  std::vector<std::string> differing;
  for (const Entry& entry : x86_64) {
    const Entry* other = byName.at(entry.name);
    EXPECT_EQ(entry.mode, other->mode) << entry.name;
    if (entry.content != other->content) differing.push_back(entry.name);
  }
  EXPECT_EQ(differing,
            (std::vector<std::string>{"Orvessa Launcher.app/Contents/Resources/architecture", nativeRuntime}));
}

// What the many-entries payload adds, seen from an archive's central
// directory: each entry's name, kind, mode, size and compression method.
struct Listed {
  char kind;
  unsigned mode;
  std::uint64_t size;
  bool deflated;
};

std::map<std::string, Listed> listArchive(const std::string& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << path;
  std::map<std::string, Listed> entries;
  if (archive == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_uint8_t creator = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, index, 0, &creator, &attributes);
    const unsigned mode = attributes >> 16;
    zip_stat_t stat;
    zip_stat_index(archive, index, 0, &stat);
    entries[stat.name] = {S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'l' : 'f', mode & 07777, stat.size,
                          stat.comp_method == ZIP_CM_DEFLATE};
  }
  zip_discard(archive);
  return entries;
}

testsupport::ProcessResult runTool(const std::string& executable, std::vector<std::string> args) {
  testsupport::RunOptions options;
  options.args = std::move(args);
  options.env = {{"PATH", "/usr/bin:/bin"}};
  return testsupport::RunProcess(executable, options);
}

// The payload that measures what each entry costs: both launchers are the
// usual sample launcher plus 40,000 small files in 40 x 40 folders, the
// bootstrapper is the usual one, and the build's payload check (which reads
// every entry with the installer's own reader) passes.
TEST(SamplePayload, ManyEntriesAddSmallFilesBesideTheUsualLauncherAndPassTheCheck) {
  testsupport::ScratchDir scratch;
  const std::string usual = scratch / "usual";
  const std::string many = scratch / "many";
  ASSERT_EQ(runTool(MAKE_SAMPLE_PAYLOAD, {"--launcher-version=" LAUNCHER_VERSION, usual}).exitStatus, 0);
  const testsupport::ProcessResult made =
      runTool(MAKE_SAMPLE_PAYLOAD, {"--many-entries", "--launcher-version=" LAUNCHER_VERSION, many});
  ASSERT_EQ(made.exitStatus, 0) << made.err;

  EXPECT_EQ(testsupport::ReadFile(many + "/bootstrapper-v2.zip"),
            testsupport::ReadFile(usual + "/bootstrapper-v2.zip"));

  const std::string assets = "Orvessa Launcher.app/Contents/Resources/Assets/";
  for (const char* launcher : {"launcher-v2.zip", "launcher-v2-arm64.zip"}) {
    SCOPED_TRACE(launcher);
    const std::map<std::string, Listed> usualEntries = listArchive(usual + "/" + launcher);
    std::map<std::string, Listed> added = listArchive(many + "/" + launcher);
    for (const auto& [name, entry] : usualEntries) {
      const auto found = added.find(name);
      ASSERT_NE(found, added.end()) << name;
      EXPECT_EQ(found->second.kind, entry.kind) << name;
      EXPECT_EQ(found->second.size, entry.size) << name;
      added.erase(found);
    }

    std::set<std::string> folders;
    std::map<std::string, int> filesPerFolder;
    int deflated = 0;
    for (const auto& [name, entry] : added) {
      ASSERT_TRUE(name.starts_with(assets)) << name;
      EXPECT_EQ(entry.mode, entry.kind == 'd' ? 0700u : 0600u) << name;
      if (entry.kind == 'd') {
        folders.insert(name);
        continue;
      }
      ASSERT_EQ(entry.kind, 'f') << name;
      EXPECT_GE(entry.size, 200u) << name;
      EXPECT_LE(entry.size, 6144u) << name;
      ++filesPerFolder[name.substr(0, name.rfind('/') + 1)];
      if (entry.deflated) ++deflated;
    }
    EXPECT_EQ(folders.size(), 1u + 40u + 40u * 40u);
    ASSERT_EQ(filesPerFolder.size(), 40u * 40u);
    for (const auto& [folder, files] : filesPerFolder) {
      EXPECT_EQ(files, 25) << folder;
      // Three folders deep: Assets/Group N/Set M/.
      EXPECT_EQ(std::count(folder.begin() + static_cast<std::ptrdiff_t>(assets.size()), folder.end(), '/'), 2)
          << folder;
    }
    // Mostly text that deflates, some files stored because they barely compress.
    EXPECT_GT(deflated, 40000 * 3 / 4);
    EXPECT_LT(deflated, 40000);
  }

  const testsupport::ProcessResult checked =
      runTool(PAYLOAD_PACK, {"check", many + "/bootstrapper-v2.zip", many + "/launcher-v2.zip",
                             many + "/launcher-v2-arm64.zip"});
  EXPECT_EQ(checked.err, "");
  EXPECT_EQ(checked.exitStatus, 0);
}

}  // namespace
