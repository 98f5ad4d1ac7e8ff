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

}  // namespace
