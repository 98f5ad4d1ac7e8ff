// The sample payload stands in for a shipped one in every whole-process test:
// it must come out the same wherever and whenever it is made, carry every kind
// of entry an installation meets, and let a test tell which launcher was
// installed. Made here into a scratch folder, as the build makes it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive_listing.h"
#include "testsupport/files.h"
#include "testsupport/process.h"

namespace {

const std::vector<std::string> kArchives = {"bootstrapper-v2.zip", "launcher-v2.zip", "launcher-v2-arm64.zip"};

using Entry = resourcestest::ListedEntry;

std::vector<Entry> readArchive(const std::string& path) {
  return resourcestest::ListArchive(path, resourcestest::Contents::Read);
}

testsupport::ProcessResult makeSample(const std::string& folder, const std::string& zone) {
  testsupport::RunOptions options;
  options.args = {"--launcher-version=" LAUNCHER_VERSION, folder};
  options.env = {{"PATH", "/usr/bin:/bin"}, {"TZ", zone}};
  return testsupport::RunProcess(MAKE_SAMPLE_PAYLOAD, options);
}

class SamplePayload : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new testsupport::ScratchDir;
    const testsupport::ProcessResult made = makeSample(*scratch_ / "sample", "UTC0");
    ASSERT_EQ(made.exitStatus, 0) << made.err;
  }
  static void TearDownTestSuite() { delete scratch_; }

  static std::string archive(const std::string& name) { return *scratch_ / ("sample/" + name); }

  static testsupport::ScratchDir* scratch_;
};

testsupport::ScratchDir* SamplePayload::scratch_ = nullptr;

// ZIP entry times are local times: an archive made with the zone's clock
// would change with the zone of whoever builds it, and every build after.
TEST_F(SamplePayload, IsTheSameByteForByteInEveryTimeZone) {
  for (const std::string zone : {"<+0530>-5:30", "<-10>10"}) {
    SCOPED_TRACE(zone);
    const std::string other = *scratch_ / zone;
    const testsupport::ProcessResult made = makeSample(other, zone);
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    for (const std::string& name : kArchives) {
      EXPECT_TRUE(testsupport::ReadFile(other + "/" + name) == testsupport::ReadFile(archive(name))) << name;
    }
  }
}

// What an entry shows an installation: its kind and mode, a link whose
// target runs through another link of the archive, how it is stored.
std::set<std::string> kindsOfEntry(const std::vector<Entry>& entries) {
  std::set<std::string> links;
  for (const Entry& entry : entries) {
    if (entry.kind == 'l') links.insert(entry.name);
  }
  char mode[8];
  std::set<std::string> kinds;
  for (const Entry& entry : entries) {
    std::snprintf(mode, sizeof mode, "%04o", entry.mode);
    kinds.insert(std::string(1, entry.kind) + " " + mode);
    if (entry.kind == 'l') {
      const std::string folder = entry.name.substr(0, entry.name.rfind('/') + 1);
      const std::string firstStep = folder + entry.content.substr(0, entry.content.rfind('/'));
      if (links.contains(firstStep)) kinds.insert("link through a link");
    }
    if (entry.kind == 'f') kinds.insert(entry.deflated ? "deflated" : "stored");
  }
  return kinds;
}

// A sample that lost a kind of entry would leave the whole-process tests
// green while they no longer install one.
TEST_F(SamplePayload, CarriesEveryKindOfEntryAnInstallationMeets) {
  const std::set<std::string> patchMetadata = {"d 0755", "f 0644", "f 0666", "deflated", "stored"};
  std::set<std::string> bootstrapper = patchMetadata;
  bootstrapper.insert({"f 0700", "f 0600"});
  EXPECT_EQ(kindsOfEntry(readArchive(archive("bootstrapper-v2.zip"))), bootstrapper);
  std::set<std::string> launcher = patchMetadata;
  launcher.insert({"d 0700", "f 0700", "f 0600", "l 0755", "link through a link"});
  for (const char* name : {"launcher-v2.zip", "launcher-v2-arm64.zip"}) {
    EXPECT_EQ(kindsOfEntry(readArchive(archive(name))), launcher) << name;
  }
}

// Were the two launchers alike, a run that installed the other machine's
// would pass every test: they differ in the files that name their
// architecture, which the arm64 archive lists last, and in nothing else.
// Both carry the build's launcher version.
TEST_F(SamplePayload, LaunchersDifferInTheirArchitectureOnly) {
  const std::vector<Entry> x86_64 = readArchive(archive("launcher-v2.zip"));
  const std::vector<Entry> arm64 = readArchive(archive("launcher-v2-arm64.zip"));
  ASSERT_EQ(x86_64.size(), arm64.size());
  const std::string resources = "Orvessa Launcher.app/Contents/Resources/";
  EXPECT_EQ(arm64.back().name, resources + "native-runtime.bin");
  EXPECT_NE(x86_64.back().name, resources + "native-runtime.bin");

  std::map<std::string, const Entry*> byName;
  for (const Entry& entry : arm64) byName[entry.name] = &entry;
  std::vector<std::string> differing;
  for (const Entry& entry : x86_64) {
    const auto other = byName.find(entry.name);
    ASSERT_NE(other, byName.end()) << entry.name;
    EXPECT_EQ(entry.kind, other->second->kind) << entry.name;
    EXPECT_EQ(entry.mode, other->second->mode) << entry.name;
    if (entry.content != other->second->content) differing.push_back(entry.name);
    if (entry.name == ".patchinfo/version") {
      EXPECT_EQ(entry.content, LAUNCHER_VERSION);
    }
  }
  EXPECT_EQ(differing, (std::vector<std::string>{resources + "architecture", resources + "native-runtime.bin"}));
  for (const Entry& entry : x86_64) {
    if (entry.name == resources + "architecture") {
      EXPECT_EQ(entry.content, "x86_64\n");
    }
  }
  EXPECT_EQ(byName.at(resources + "architecture")->content, "arm64\n");
}

}  // namespace
