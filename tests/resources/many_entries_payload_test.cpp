// The payload that measures what each entry costs (bench/whole.sh): made and
// checked whole, which takes long enough to be no unit test.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive_listing.h"
#include "testsupport/files.h"
#include "testsupport/process.h"

namespace {

// What the many-entries payload adds, seen from an archive's central
// directory: each entry by its name.
std::map<std::string, resourcestest::ListedEntry> listArchive(const std::string& path) {
  std::map<std::string, resourcestest::ListedEntry> entries;
  for (auto& entry : resourcestest::ListArchive(path, resourcestest::Contents::Skip)) {
    entries.emplace(entry.name, std::move(entry));
  }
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
    const std::map<std::string, resourcestest::ListedEntry> usualEntries = listArchive(usual + "/" + launcher);
    std::map<std::string, resourcestest::ListedEntry> added = listArchive(many + "/" + launcher);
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
