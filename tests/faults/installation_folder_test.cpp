// The installation directory is opened once, when the run begins, and every
// change is made from that descriptor: a directory that cannot be opened
// fails the run before anything is touched, and a directory (or one of its
// parents) swapped for a link to elsewhere while the run writes never makes
// it write there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "installer/installer.h"
#include "rollback/transaction.h"
#include "runs.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/zip.h"

namespace {

namespace fs = std::filesystem;
using namespace sequencetest;
using testsupport::ListTreeWithContents;
using testsupport::ScratchDir;
using testsupport::WriteFile;

// A directory that may be searched and written but not read (so not opened):
// paths below it would still work, and an installer that went by paths would
// remove the earlier launcher without a journal to put it back from.
TEST(InstallationFolder, OneThatCannotBeOpenedFailsTheRunBeforeAnythingIsTouched) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "only root can run the installer as the user nobody";
  const ScratchDir scratch;
  const std::string home = scratch / "home";
  const Locations at = LocationsFor(home);
  ASSERT_EQ(runInstaller(home).exitStatus, 0);
  WriteFile(at.launcherDir + "/from the earlier build.txt", "earlier\n", 0600);
  ::chmod(scratch.path().c_str(), 0755);
  testsupport::ChownToNobody(scratch.path());
  const std::size_t earlierLines = logOf(at).size();
  const Strings before = ListTreeWithContents(at.installDir);
  ::chmod(at.installDir.c_str(), 0311);

  Invocation asNobody;
  asNobody.asNobody = true;
  const testsupport::ProcessResult run = runInstaller(home, asNobody);
  ::chmod(at.installDir.c_str(), 0755);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, kBoxFailed);
  const Strings log = logOf(at);
  EXPECT_EQ(fromCritical(Strings(log.begin() + static_cast<std::ptrdiff_t>(earlierLines), log.end())),
            (Strings{"CRITICAL Launcher installation failed (mkdir " + at.installDir + ": Permission denied)",
                     "INFO Cleaning " + at.launcherDir + " after error"}));
  EXPECT_EQ(ListTreeWithContents(at.installDir), before);
}

// A long extraction while another process swaps the installation directory,
// then its parent, for a link to a folder outside again and again: everything
// lands in the directory the run began with, wherever it is moved to, and
// nothing outside changes.
TEST(InstallationFolder, SwappedForALinkDuringALongExtractionNothingIsWrittenElsewhere) {
  const ScratchDir scratch;
  const std::string parent = scratch / "Application Support";
  const std::string installation = parent + "/Orvessa";
  fs::create_directories(installation);
  WriteFile(scratch / "outside/Orvessa/sentinel", "precious");
  const auto outsideBefore = ListTreeWithContents(scratch / "outside");
  std::vector<testsupport::ZipEntry> entries;
  for (int i = 0; i < 4000; ++i) {
    entries.push_back(testsupport::File("d" + std::to_string(i % 40) + "/f" + std::to_string(i), "content"));
  }
  const std::string image = testsupport::MakeZip(entries);

  for (const std::string& swapped : {installation, parent}) {
    SCOPED_TRACE("swapping " + swapped);
    const std::string link = swapped + " link";
    fs::create_directory_symlink(swapped == installation ? scratch / "outside/Orvessa" : scratch / "outside", link);
    rollback::Transaction transaction;
    ASSERT_FALSE(transaction.Begin(installation, rollback::OneRecord(scratch / "records/launcherpath", S_IFREG | 0755), {}));
    std::atomic<bool> done = false;
    std::atomic<int> exchanges = 0;
    std::thread swapper([&] {
      // Each exchange puts the link where the folder was, and back.
      while (!done) {
        if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
      }
    });
    // Several extractions, each of which opens its target while the swaps go on.
    std::vector<std::string> errors;
    for (int round = 0; round < 6; ++round) {
      auto [path, err] = installer::Install(testsupport::Bytes(image), installation + "/launcher" + std::to_string(round),
                                            installer::ExistingTarget::Remove, {}, transaction);
      if (err) errors.push_back(err.Text());
    }
    done = true;
    swapper.join();
    // The folder back at its place, the link at its own.
    if (fs::is_symlink(swapped)) ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE);
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_FALSE(transaction.Commit({}));
    transaction.Release();
    EXPECT_GT(exchanges.load(), 0);
    EXPECT_EQ(ListTreeWithContents(scratch / "outside"), outsideBefore) << "something was written through the link";
    for (int round = 0; round < 6; ++round) {
      const std::string launcher = installation + "/launcher" + std::to_string(round);
      std::size_t files = 0;
      for (const auto& item : fs::recursive_directory_iterator(launcher)) files += item.is_regular_file();
      EXPECT_EQ(files, entries.size()) << "every entry lands in the directory the run began with";
      fs::remove_all(launcher);
    }
    fs::remove(link);
  }
}

// The launcherpath record's folder is opened once, when the run begins: the
// folder swapped for a link to elsewhere while the launcher is installed
// never makes the record go there. (The log goes to standard output here, so
// that it is not written below the folder.)
TEST(InstallationFolder, TheRecordsFolderSwappedForALinkDuringARunTakesNoRecordElsewhere) {
  const ScratchDir scratch;
  const std::string home = scratch / "home";
  const Locations at = LocationsFor(home);
  ASSERT_EQ(runInstaller(home).exitStatus, 0);  // the records' folder stands from then on
  const std::string records = fs::path(at.launcherpathRecord).parent_path().string();
  const std::string moved = records + " moved";
  fs::create_directories(scratch / "outside");
  testsupport::RunOptions options = optionsFor(home);
  options.env["INSTALLER_DEBUG"] = "1";
  options.outputPipeSize = 4096;  // the run waits while the folder is swapped
  bool swapped = false;
  options.stopAfterLine = [&](const std::string& line) {
    if (!swapped && line.find("Installing launcher") != std::string::npos) {
      swapped = ::rename(records.c_str(), moved.c_str()) == 0 &&
                ::symlink((scratch / "outside").c_str(), records.c_str()) == 0;
    }
    return false;
  };
  const testsupport::ProcessResult run = testsupport::RunProcess(INSTALLER_EXE, options);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ListTreeWithContents(scratch / "outside"), Strings{}) << "the record was written through the link";
  EXPECT_EQ(testsupport::ReadFile(moved + "/" + fs::path(at.launcherpathRecord).filename().string()), at.installDir);
}

// The log's folder is opened once, at the run's first line: swapped for a
// link to elsewhere once the run has logged, it still takes the rest of the
// run's lines, the rotation's backup and new file included, and nothing goes
// through the link. The run is held at the installation lock, which the test
// takes first, while the folder is swapped; a log left nearly full by an
// earlier run makes the lines after the swap rotate it.
TEST(InstallationFolder, TheLogsFolderSwappedForALinkDuringARunTakesNoLineElsewhere) {
  const ScratchDir scratch;
  const std::string home = scratch / "home";
  const Locations at = LocationsFor(home);
  const std::string logs = fs::path(at.logFile).parent_path().string();
  const std::string moved = logs + " moved";
  const std::string filler = std::string(1048576 - 2048 - 1, 'x') + "\n";
  WriteFile(at.logFile, filler);
  fs::create_directories(at.installDir);
  fs::create_directories(scratch / "outside");
  const int held = ::open(at.installDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  testsupport::ProcessResult run;
  std::thread installer([&] { run = runInstaller(home); });
  bool waiting = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       !waiting && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    waiting = testsupport::ReadFile(at.logFile).find(" Waiting for another installation in ") != std::string::npos;
  }
  const bool swapped = waiting && ::rename(logs.c_str(), moved.c_str()) == 0 &&
                       ::symlink((scratch / "outside").c_str(), logs.c_str()) == 0;
  ::close(held);
  installer.join();
  ASSERT_TRUE(swapped) << "the run never said that it waits";
  EXPECT_EQ(run.exitStatus, 0);

  EXPECT_EQ(ListTreeWithContents(scratch / "outside"), Strings{}) << "the log was written through the link";
  Strings backups;
  for (const auto& item : fs::directory_iterator(moved)) {
    if (item.path().filename() != "launcher-installer.log") backups.push_back(item.path().string());
  }
  ASSERT_EQ(backups.size(), 1u) << "one rotation, into the folder as it was opened";
  const std::string backup = testsupport::ReadFile(backups.front());
  ASSERT_TRUE(backup.starts_with(filler));
  const Strings before = LogLines(backup.substr(filler.size()));
  const Strings after = LogLines(testsupport::ReadFile(moved + "/launcher-installer.log"));
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(std::any_of(before.begin(), before.end(),
                          [](const std::string& line) { return line.starts_with("INFO Waiting for another installation"); }))
      << "the rotation came after the swap";
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), "INFO Installation finished");
  EXPECT_EQ(concat({before, after}).front(), untilAssets(Machine::X86_64).front());
}

}  // namespace
