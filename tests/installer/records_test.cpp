// SaveFile, SaveSymlink, the two records, the probe, CleanUp and Exists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "fsutils/exists.h"
#include "installer/installer.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/tables.h"
#include "testsupport/zip.h"

namespace {

using testsupport::LinkTarget;
using testsupport::Mode;
using testsupport::PathExists;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;
using Lines = std::vector<std::string>;

// Delivers its bytes, then fails.
class FailingReader final : public installer::Reader {
 public:
  explicit FailingReader(std::string bytes) : bytes_(std::move(bytes)) {}
  common::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (bytes_.empty()) return {0, common::Error("boom")};
    const std::size_t count = std::min(buffer.size(), bytes_.size());
    std::copy_n(bytes_.begin(), count, buffer.begin());
    bytes_.erase(0, count);
    return {count, {}};
  }

 private:
  std::string bytes_;
};

// The scratch directory made reachable and writable for nobody.
void openToNobody(const ScratchDir& scratch) {
  ::chmod(scratch.path().c_str(), 0755);
  testsupport::ChownToNobody(scratch.path());
}

TEST(SaveFile, ReportsEachStepThatFails) {
  ScratchDir scratch;
  WriteFile(scratch / "file", "a file");
  installer::BytesReader reader("content");
  EXPECT_EQ(installer::SaveFile(reader, scratch / "file/x", 0100644).Text(),
            "Couldn't create file " + scratch / "file/x" + " (mkdir " + scratch / "file" + ": Not a directory)");

  ::mkdir((scratch / "dir").c_str(), 0755);
  EXPECT_EQ(installer::SaveFile(reader, scratch / "dir", 0100644).Text(),
            "Couldn't open file in write mode " + scratch / "dir" + " (open " + scratch / "dir" + ": Is a directory)");

  FailingReader failing("partial");
  EXPECT_EQ(installer::SaveFile(failing, scratch / "new/f", 0100644).Text(),
            "Couldn't copy content of file " + scratch / "new/f" + " (boom)");
  EXPECT_EQ(ReadFile(scratch / "new/f"), "partial") << "what was written stays";

  installer::BytesReader full("x");
  EXPECT_EQ(installer::SaveFile(full, "/dev/full", 0100644).Text(),
            "Couldn't copy content of file /dev/full (write /dev/full: No space left on device)");
}

TEST(SaveFile, ReplacesAnExistingFileOnlyOnceTheNewContentIsComplete) {
  ScratchDir scratch;
  testsupport::UmaskScope umask(022);
  WriteFile(scratch / "f", "earlier", 0640);
  FailingReader failing("partial");
  EXPECT_EQ(installer::SaveFile(failing, scratch / "f", 0100600).Text(),
            "Couldn't copy content of file " + scratch / "f" + " (boom)");
  EXPECT_EQ(ReadFile(scratch / "f"), "earlier") << "a failed rewrite leaves the earlier file whole";
  EXPECT_EQ(testsupport::ListTree(scratch.path()), Lines{"f 0640 f"}) << "and nothing beside it";

  installer::BytesReader reader("new");
  EXPECT_FALSE(installer::SaveFile(reader, scratch / "f", 0100600));
  EXPECT_EQ(ReadFile(scratch / "f"), "new");
  EXPECT_EQ(testsupport::ListTree(scratch.path()), Lines{"f 0640 f"}) << "the earlier mode stays";

  // A link at the file's place is replaced by the file, never written through.
  WriteFile(scratch / "elsewhere", "untouched", 0600);
  ASSERT_EQ(::symlink("elsewhere", (scratch / "l").c_str()), 0);
  installer::BytesReader linked("through?");
  EXPECT_FALSE(installer::SaveFile(linked, scratch / "l", 0100644));
  EXPECT_EQ(ReadFile(scratch / "elsewhere"), "untouched");
  EXPECT_EQ(ReadFile(scratch / "l"), "through?");
  EXPECT_EQ(Mode(scratch / "l"), 0644u);
}

TEST(SaveSymlink, MakesTheTargetExactlyOrReportsWhy) {
  ScratchDir scratch;
  installer::BytesReader reader("target with line break\n");
  EXPECT_FALSE(installer::SaveSymlink(reader, scratch / "a/l"));
  EXPECT_EQ(LinkTarget(scratch / "a/l"), "target with line break\n");

  FailingReader failing("part");
  EXPECT_EQ(installer::SaveSymlink(failing, scratch / "l2").Text(), "Couldn't read symlink (boom)");

  const std::string tooLong(5000, 'x');
  installer::BytesReader longReader(tooLong);
  EXPECT_EQ(installer::SaveSymlink(longReader, scratch / "l3").Text(),
            "Couldn't read symlink (the symlink target is longer than 4095 bytes)");

  WriteFile(scratch / "file", "a file");
  installer::BytesReader blocked("x");
  EXPECT_EQ(installer::SaveSymlink(blocked, scratch / "file/l").Text(),
            "Couldn't create directory " + scratch / "file/l" + " (mkdir " + scratch / "file" + ": Not a directory)");

  installer::BytesReader taken("x");
  EXPECT_EQ(installer::SaveSymlink(taken, scratch / "file").Text(),
            "Couldn't create symlink in " + scratch / "file" + " (symlink " + scratch / "file" + ": File exists)");
  EXPECT_EQ(ReadFile(scratch / "file"), "a file");
}

using RecordWriter = std::function<common::Result<std::string>(const std::string& text, const std::string& path)>;
using RecordFunction = common::Result<std::string> (*)(const std::string&, const std::string&);

struct RecordCase {
  std::string name;
  RecordWriter write;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class Record : public testing::TestWithParam<RecordCase> {};

TEST_P(Record, HoldsExactlyItsTextWithMode0755) {
  const RecordWriter& write = GetParam().write;
  ScratchDir scratch;
  testsupport::UmaskScope umask(022);
  for (const std::string text : {"", "beta-1", "/Users/a b/Library/Application Support/Orvessa", "line\n"}) {
    const std::string path = scratch / ("dir/record-" + std::to_string(text.size()));
    const auto [written, err] = write(text, path);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(written, path);
    EXPECT_EQ(ReadFile(path), text);
    EXPECT_EQ(Mode(path), 0755u);
  }
  testsupport::UmaskScope narrower(027);
  EXPECT_FALSE(write("x", scratch / "masked").err);
  EXPECT_EQ(Mode(scratch / "masked"), 0750u);
}

TEST_P(Record, RewritesAnExistingRecordKeepingItsMode) {
  ScratchDir scratch;
  const std::string path = scratch / "record";
  WriteFile(path, "a much longer earlier text", 0600);
  const auto [written, err] = GetParam().write("new", path);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(Mode(path), 0600u);
}

TEST_P(Record, ReadOnlyRecordFailsWithTheWritersError) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "only root can write as the user nobody";
  ScratchDir scratch;
  const std::string path = scratch / "record";
  WriteFile(path, "earlier", 0444);
  openToNobody(scratch);
  const RecordWriter& write = GetParam().write;
  const std::string outcome = testsupport::RunAsNobody([&] {
    const auto [written, err] = write("new", path);
    return "[" + written + "] " + err.Text();
  });
  EXPECT_EQ(outcome, "[] Couldn't open file in write mode " + path + " (open " + path + ": Permission denied)");
  EXPECT_EQ(ReadFile(path), "earlier");
}

INSTANTIATE_TEST_SUITE_P(Writers, Record,
                         testing::Values(RecordCase{"BetaBranch", static_cast<RecordFunction>(installer::SaveBetaBranchFile)},
                                         RecordCase{"Launcherpath", static_cast<RecordFunction>(installer::SaveLauncherFile)}),
                         testsupport::CaseName());

struct ProbeCase {
  std::string name;
  // Lays out the scratch directory and returns what the record names.
  std::function<void(const ScratchDir& scratch, const std::string& record)> setUp;
  std::string expectedPath;   // "{S}" stands for the scratch directory
  std::string expectedError;  // "{R}" stands for the record's path
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class FindExistingInstallation : public testing::TestWithParam<ProbeCase> {};

TEST_P(FindExistingInstallation, HasFourOutcomes) {
  const ProbeCase& c = GetParam();
  ScratchDir scratch;
  const std::string record = scratch / "launcherpath";
  ::mkdir((scratch / "install").c_str(), 0755);
  c.setUp(scratch, record);
  const auto [path, err] = installer::FindExistingInstallation(record);
  EXPECT_EQ(path, testsupport::Expand(c.expectedPath, {{"{S}", scratch.path()}}));
  EXPECT_EQ(err.Text(), testsupport::Expand(c.expectedError, {{"{R}", record}}));
}

INSTANTIATE_TEST_SUITE_P(
    Records, FindExistingInstallation,
    testing::Values(
        ProbeCase{"NoRecord", [](const ScratchDir&, const std::string&) {}, "", ""},
        ProbeCase{"NamesExistingDirectory",
                  [](const ScratchDir& s, const std::string& record) { WriteFile(record, s / "install"); },
                  "{S}/install", ""},
        ProbeCase{"NamesMissingPath",
                  [](const ScratchDir& s, const std::string& record) { WriteFile(record, s / "gone"); }, "", ""},
        ProbeCase{"Empty", [](const ScratchDir&, const std::string& record) { WriteFile(record, ""); }, "", ""},
        ProbeCase{"TrailingLineBreak",
                  [](const ScratchDir& s, const std::string& record) { WriteFile(record, s / "install\n"); }, "",
                  ""},
        ProbeCase{"DirectoryInItsPlace",
                  [](const ScratchDir&, const std::string& record) { ::mkdir(record.c_str(), 0755); }, "",
                  "read {R}: Is a directory"}),
    testsupport::CaseName());

TEST(FindExistingInstallation, UnreadableRecordGivesTheReadError) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "only root can read as the user nobody";
  ScratchDir scratch;
  ::chmod(scratch.path().c_str(), 0755);
  const std::string record = scratch / "launcherpath";
  WriteFile(record, scratch.path(), 0600);
  const std::string outcome = testsupport::RunAsNobody([&] {
    const auto [path, err] = installer::FindExistingInstallation(record);
    return "[" + path + "] " + err.Text();
  });
  EXPECT_EQ(outcome, "[] open " + record + ": Permission denied");
}

TEST(CleanUp, RemovesEachPathAndReportsOnlyTheAttempts) {
  ScratchDir scratch;
  WriteFile(scratch / "file", "f");
  WriteFile(scratch / "tree/a/b", "b");
  WriteFile(scratch / "kept", "k");
  ::symlink((scratch / "kept").c_str(), (scratch / "link").c_str());
  Lines messages;
  const Lines paths = {scratch / "missing", scratch / "file", scratch / "tree", scratch / "link"};
  installer::CleanUp(paths, [&](const std::string& message) { messages.push_back(message); });
  Lines expected;
  for (const std::string& path : paths) expected.push_back("Cleaning " + path + " after error");
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(testsupport::ListTree(scratch.path()), Lines{"f 0644 kept"}) << "a link goes, not what it points to";
}

TEST(CleanUp, GoesOnAfterAFailedRemoval) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "only root can give a file to root and remove as the user nobody";
  ScratchDir scratch;
  WriteFile(scratch / "first", "1");
  WriteFile(scratch / "locked/inner", "2");
  WriteFile(scratch / "last/x", "3");
  openToNobody(scratch);
  ::lchown((scratch / "locked").c_str(), 0, 0);  // nobody may not remove what is inside
  const Lines paths = {scratch / "first", scratch / "locked/inner", scratch / "last"};
  const std::string outcome = testsupport::RunAsNobody([&] {
    std::string lines;
    installer::CleanUp(paths, [&](const std::string& message) { lines += message + "\n"; });
    return lines;
  });
  EXPECT_EQ(outcome, "Cleaning " + paths[0] + " after error\nCleaning " + paths[1] + " after error\n" +
                         "Error while trying to clean " + paths[1] + " (unlink " + paths[1] +
                         ": Permission denied)\nCleaning " + paths[2] + " after error\n");
  EXPECT_FALSE(PathExists(paths[0]));
  EXPECT_TRUE(PathExists(paths[1]));
  EXPECT_FALSE(PathExists(paths[2]));
}

TEST(Install, ReportsAFailedRemovalOfTheTarget) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "only root can give a file to root and remove as the user nobody";
  ScratchDir scratch;
  const std::string target = scratch / "target";
  WriteFile(target + "/locked/inner", "x");
  openToNobody(scratch);
  ::lchown((target + "/locked").c_str(), 0, 0);
  const std::string image = testsupport::MakeZip({});
  const std::string outcome = testsupport::RunAsNobody([&] {
    std::string lines;
    const auto [path, err] = installer::Install(testsupport::Bytes(image), target, installer::ExistingTarget::Remove,
                                                [&](const std::string& message) { lines += message + "\n"; });
    return lines + "[" + path + "] " + err.Text();
  });
  EXPECT_EQ(outcome, "Removing directory " + target + "\n[] Error while removing directory " + target + " (unlink " +
                         target + "/locked/inner: Permission denied)");
}

struct ExistsCase {
  std::string name;
  std::string path;  // below the scratch directory; "" is the empty path itself
  bool exists;
  bool asNobody = false;
};

void PrintTo(const ExistsCase& c, std::ostream* os) { *os << c.name; }

class Exists : public testing::TestWithParam<ExistsCase> {};

TEST_P(Exists, IsFalseOnlyForWhatIsMissing) {
  const ExistsCase& c = GetParam();
  if (c.asNobody && !testsupport::RunningAsRoot()) GTEST_SKIP() << "only root can look as the user nobody";
  ScratchDir scratch;
  ::chmod(scratch.path().c_str(), 0755);
  WriteFile(scratch / "file", "f");
  ::mkdir((scratch / "closed").c_str(), 0700);
  ::symlink("missing", (scratch / "dangling").c_str());
  ::symlink("file", (scratch / "link").c_str());
  const std::string path = c.path.empty() ? "" : scratch / c.path;
  if (c.asNobody) {
    EXPECT_EQ(testsupport::RunAsNobody([&] { return std::string(fsutils::Exists(path) ? "true" : "false"); }),
              c.exists ? "true" : "false");
  } else {
    EXPECT_EQ(fsutils::Exists(path), c.exists);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Exists,
                         testing::Values(ExistsCase{"File", "file", true}, ExistsCase{"Directory", "closed", true},
                                         ExistsCase{"Missing", "missing", false}, ExistsCase{"Empty", "", false},
                                         ExistsCase{"DanglingLink", "dangling", false},
                                         ExistsCase{"LinkToFile", "link", true},
                                         ExistsCase{"BeneathARegularFile", "file/x", true},
                                         ExistsCase{"InsideAnUnsearchableDirectory", "closed/x", true, true}),
                         testsupport::CaseName());

}  // namespace
