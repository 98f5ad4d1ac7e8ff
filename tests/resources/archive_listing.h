#pragma once

// An archive as libzip, an independent reader, lists it: for the tests of
// the sample payloads that the build generates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <string>
#include <vector>

namespace resourcestest {

struct ListedEntry {
  std::string name;
  char kind;  // 'd', 'f' or 'l'
  unsigned mode;
  std::uint64_t size;
  bool deflated;
  std::string content;  // a file's bytes, a link's target; read only when asked
};

enum class Contents { Read, Skip };

inline std::vector<ListedEntry> ListArchive(const std::string& path, Contents contents) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << path;
  std::vector<ListedEntry> entries;
  if (archive == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_uint8_t creator = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, index, 0, &creator, &attributes);
    const unsigned mode = attributes >> 16;
    zip_stat_t stat;
    zip_stat_index(archive, index, 0, &stat);
    const char kind = S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'l' : 'f';
    std::string content;
    if (kind != 'd' && contents == Contents::Read) {
      zip_file_t* file = zip_fopen_index(archive, index, 0);
      char buffer[65536];
      for (zip_int64_t n; (n = zip_fread(file, buffer, sizeof buffer)) > 0;) content.append(buffer, n);
      zip_fclose(file);
    }
    entries.push_back(
        {stat.name, kind, mode & 07777, stat.size, stat.comp_method == ZIP_CM_DEFLATE, std::move(content)});
  }
  zip_discard(archive);
  return entries;
}

}  // namespace resourcestest
