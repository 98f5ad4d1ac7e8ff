// The transaction as the installation uses it: what an extraction replaces or
// rewrites is put back exactly after a failure, newest first; what it made is
// never kept; what a run that ended without a word left is undone by the
// next; and a committed installation leaves none of the installer's own
// files behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "rollback/journal.h"
#include "rollback/transaction.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/zip.h"

namespace {

using testsupport::File;
using testsupport::ListTreeWithContents;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;
using Lines = std::vector<std::string>;

// A scratch home with an installation directory and a records folder.
struct Home {
  ScratchDir scratch;
  std::string installation = scratch / "installation";
  std::string record = scratch / "records/launcherpath";
  Lines info;
  Lines warnings;

  rollback::Reporter reporter() {
    return {[this](const std::string& line) { info.push_back(line); },
            [this](const std::string& line) { warnings.push_back(line); }};
  }

  common::Error begin(rollback::Transaction& transaction) {
    return transaction.Begin(installation, record, {"sub"}, reporter());
  }

  // Every path below the scratch folder whose name is the installer's own.
  Lines leftovers() const {
    Lines found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.path())) {
      if (entry.path().filename().string().starts_with(".launcher-installer-")) found.push_back(entry.path());
    }
    return found;
  }
};

std::string extract(const std::string& image, const std::string& target, rollback::Transaction& transaction) {
  auto [path, err] = installer::Install(testsupport::Bytes(image), target, installer::ExistingTarget::ExtractInto,
                                        {}, transaction);
  return err.Text();
}

TEST(Transaction, PutsBackWhatAFailedExtractionReplaced) {
  Home home;
  WriteFile(home.installation + "/a", "earlier a", 0600);
  WriteFile(home.installation + "/sub/b", "earlier b", 0640);
  const Lines before = ListTreeWithContents(home.installation);

  rollback::Transaction transaction;
  ASSERT_FALSE(home.begin(transaction));
  std::string image = testsupport::MakeZip({File("a", "new a"), File("sub/b", "new b"), File("sub/c", "new c"),
                                            File("bad", "damaged")});
  testsupport::Put32(image, testsupport::CentralRecord(image, "bad") + testsupport::kCentralCrc, 1);
  testsupport::Put32(image, testsupport::LocalHeader(image, "bad") + testsupport::kLocalCrc, 1);
  EXPECT_TRUE(extract(image, home.installation, transaction).starts_with("Couldn't create file bad ("));
  // The clean-up removes what the run created; the transaction the rest.
  installer::CleanUp({home.installation + "/sub/c", home.installation + "/bad"}, {});
  transaction.Restore(home.reporter());
  transaction.Release();

  EXPECT_EQ(ListTreeWithContents(home.installation), before);
  EXPECT_EQ(home.info, (Lines{"Restoring " + home.installation + "/sub/b after error",
                              "Restoring " + home.installation + "/a after error"}))
      << "newest first";
  EXPECT_EQ(home.warnings, Lines{});
  EXPECT_EQ(home.leftovers(), Lines{});
}

// An archive that writes one path twice is refused at the second entry; the
// earlier content comes back, not the first entry's.
TEST(Transaction, ASecondWriteToAPathIsRefusedAndTheEarlierContentComesBack) {
  Home home;
  WriteFile(home.installation + "/x", "orig");
  WriteFile(home.installation + "/Case", "orig case");
  struct Twice {
    std::string first;
    std::string second;
    std::string path;  // the second entry's
  };
  for (const Twice& twice :
       {Twice{"x", "x", "x"}, Twice{"x", "./x", "x"}, Twice{"Case", "case", "case"}, Twice{"new", "NEW", "NEW"}}) {
    SCOPED_TRACE(twice.first + " then " + twice.second);
    rollback::Transaction transaction;
    ASSERT_FALSE(home.begin(transaction));
    const std::string error =
        extract(testsupport::MakeZip({File(twice.first, "A"), File(twice.second, "B")}), home.installation, transaction);
    EXPECT_EQ(error, "Couldn't create file " + twice.second + " (the path " + home.installation + "/" + twice.path +
                         " is written by the earlier entry " + twice.first + " too)");
    if (twice.first == "new") installer::CleanUp({home.installation + "/new"}, {});
    transaction.Restore(home.reporter());
    transaction.Release();
    EXPECT_EQ(ReadFile(home.installation + "/x"), "orig");
    EXPECT_EQ(ReadFile(home.installation + "/Case"), "orig case");
    EXPECT_FALSE(testsupport::PathExists(home.installation + "/new"));
    EXPECT_FALSE(testsupport::PathExists(home.installation + "/case"));
  }
  EXPECT_EQ(home.leftovers(), Lines{});
}

// A folder that takes no new file but holds a file that may be written: the
// file is rewritten in place, after its content has been copied aside, and
// comes back whole after a failure.
TEST(Transaction, AFileRewrittenInPlaceIsCopiedAsideFirst) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "only root can run the case as the user nobody";
  Home home;
  WriteFile(home.installation + "/locked/key", "earlier key", 0644);
  ::chmod(home.scratch.path().c_str(), 0755);
  testsupport::ChownToNobody(home.scratch.path());
  ::chmod((home.installation + "/locked").c_str(), 0555);

  const std::string outcome = testsupport::RunAsNobody([&] {
    std::string text;
    for (const bool commit : {false, true}) {
      rollback::Transaction transaction;
      if (auto err = home.begin(transaction)) return err.Text();
      std::string image = testsupport::MakeZip({File("locked/key", "new key"), File("bad", "x")});
      if (!commit) testsupport::Put32(image, testsupport::CentralRecord(image, "bad") + testsupport::kCentralCrc, 1);
      if (!commit) testsupport::Put32(image, testsupport::LocalHeader(image, "bad") + testsupport::kLocalCrc, 1);
      const std::string error = extract(image, home.installation, transaction);
      text += "[" + error + "] " + ReadFile(home.installation + "/locked/key");
      if (commit) {
        if (auto err = transaction.Commit()) text += " commit: " + err.Text();
      } else {
        installer::CleanUp({home.installation + "/bad"}, {});
        transaction.Restore(home.reporter());
      }
      transaction.Release();
      text += " -> " + ReadFile(home.installation + "/locked/key") + "\n";
    }
    for (const std::string& line : home.info) text += line + "\n";
    for (const std::string& line : home.warnings) text += "warning: " + line + "\n";
    return text;
  });
  EXPECT_EQ(outcome,
            "[Couldn't create file bad (Couldn't copy content of file " + home.installation +
                "/bad (checksum error: the data's CRC-32 is 8cdc1683, the recorded one 00000001))] new key -> "
                "earlier key\n"
                "[] new key -> new key\n"
                "Restoring " + home.installation + "/locked/key after error\n");
  EXPECT_EQ(home.leftovers(), Lines{});
}

// A run that ends without a word (its transaction neither restored nor
// committed, as when it is killed) is undone by the next one.
TEST(Transaction, TheNextRunUndoesARunThatEndedWithoutAWord) {
  Home home;
  WriteFile(home.installation + "/a", "earlier a");
  WriteFile(home.installation + "/launcher/old", "earlier launcher");
  WriteFile(home.record, "earlier record");
  const Lines before = ListTreeWithContents(home.scratch.path());
  {
    rollback::Transaction transaction;
    ASSERT_FALSE(home.begin(transaction));
    ASSERT_FALSE(transaction.WillCreate({home.installation + "/made"}));
    ASSERT_EQ(extract(testsupport::MakeZip({File("a", "new a"), File("made/new", "n")}), home.installation,
                      transaction),
              "");
    auto [launcher, err] = installer::Install(testsupport::Bytes(testsupport::MakeZip({File("fresh", "f")})),
                                              home.installation + "/launcher", installer::ExistingTarget::Remove, {},
                                              transaction);
    ASSERT_FALSE(err) << err.Text();
    auto [record, recordErr] = installer::SaveLauncherFile(home.installation, home.record, transaction);
    ASSERT_FALSE(recordErr) << recordErr.Text();
  }  // gone without Restore or Commit: the lock goes with it

  rollback::Transaction next;
  ASSERT_FALSE(home.begin(next));
  next.Restore(home.reporter());  // nothing of its own to put back: its journal goes
  next.Release();
  EXPECT_EQ(ListTreeWithContents(home.scratch.path()), before);
  EXPECT_EQ(home.info, (Lines{"Restoring " + home.record + " after an interrupted installation",
                              "Restoring " + home.installation + "/launcher after an interrupted installation",
                              "Restoring " + home.installation + "/a after an interrupted installation",
                              "Cleaning " + home.installation + "/made after an interrupted installation"}));
  EXPECT_EQ(home.warnings, Lines{});
}

TEST(Transaction, ACommittedInstallationLeavesNothingOfTheInstallersOwn) {
  Home home;
  WriteFile(home.installation + "/a", "earlier a");
  WriteFile(home.installation + "/launcher/old", "earlier launcher");
  WriteFile(home.record, "earlier record");
  rollback::Transaction transaction;
  ASSERT_FALSE(home.begin(transaction));
  ASSERT_EQ(extract(testsupport::MakeZip({File("a", "new a")}), home.installation, transaction), "");
  auto [launcher, err] = installer::Install(testsupport::Bytes(testsupport::MakeZip({File("fresh", "f")})),
                                            home.installation + "/launcher", installer::ExistingTarget::Remove, {},
                                            transaction);
  ASSERT_FALSE(err) << err.Text();
  auto [record, recordErr] = installer::SaveLauncherFile(home.installation, home.record, transaction);
  ASSERT_FALSE(recordErr) << recordErr.Text();
  EXPECT_FALSE(transaction.Commit());
  transaction.Release();
  EXPECT_EQ(ReadFile(home.installation + "/a"), "new a");
  EXPECT_EQ(ReadFile(home.record), home.installation);
  EXPECT_EQ(testsupport::ListTree(home.installation + "/launcher"), Lines{"f 0644 fresh"});
  EXPECT_EQ(home.leftovers(), Lines{});

  // The next run finds nothing to undo.
  rollback::Transaction next;
  ASSERT_FALSE(home.begin(next));
  EXPECT_EQ(home.info, Lines{});
}

// A journal an earlier run could not fully undo, and marked so, is never
// replayed: the paths it names may hold a later installation's files by now.
// It goes without a word, as what such a run moved aside does; the earlier
// run warned of it.
TEST(Transaction, AJournalMarkedAsNotFullyUndoneIsRemovedAndNeverReplayed) {
  Home home;
  WriteFile(home.installation + "/made", "a later installation's");
  struct stat installation {};
  ASSERT_EQ(::stat(home.installation.c_str(), &installation), 0);
  const rollback::Header header{0x1234, installation.st_dev, installation.st_ino, ::getuid()};
  rollback::Record created;
  created.step = rollback::Step::Created;
  created.path = "made";
  const std::string folder = home.installation + "/.launcher-installer-rollback-0123abcd";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  WriteFile(folder + "/journal",
            rollback::EncodeHeader(header) + rollback::EncodeRecord(created, header.nonce) +
                rollback::EncodeRecord(rollback::Marker(rollback::Step::Abandoned), header.nonce),
            0600);

  rollback::Transaction transaction;
  ASSERT_FALSE(home.begin(transaction));
  transaction.Restore(home.reporter());  // nothing of its own to put back: its journal goes
  transaction.Release();
  EXPECT_EQ(ReadFile(home.installation + "/made"), "a later installation's");
  EXPECT_FALSE(testsupport::PathExists(folder));
  EXPECT_EQ(home.info, Lines{});
  EXPECT_EQ(home.warnings, Lines{});
  EXPECT_EQ(home.leftovers(), Lines{});
}

// Kept and temporary files that no journal accounts for any more (their
// journal was deleted, say) are the installer's own by their names, and the
// next run removes them; other environments' files beside the record stay.
TEST(Transaction, LeftoversOfLostJournalsAreSwept) {
  Home home;
  const std::vector<std::string> swept = {
      home.installation + "/.launcher-installer-old-0123abcd", home.installation + "/.launcher-installer-new-0123abcd",
      home.installation + "/sub/.launcher-installer-old-89abcdef",
      home.scratch / "records/.launcher-installer-old-00000000-launcherpath",
      // set aside by an earlier run, which warned of it
      home.installation + "/.launcher-installer-unfinished-0123abcd/journal",
      home.installation + "/.launcher-installer-ignored-0123abcd/journal"};
  const std::vector<std::string> kept = {home.scratch / "records/.launcher-installer-old-00000000-launcherpath-dev",
                                         home.installation + "/deeper/.launcher-installer-old-0123abcd"};
  for (const std::string& path : swept) WriteFile(path, "x");
  for (const std::string& path : kept) WriteFile(path, "x");
  rollback::Transaction transaction;
  ASSERT_FALSE(home.begin(transaction));
  for (const std::string& path : swept) EXPECT_FALSE(testsupport::PathExists(path)) << path;
  for (const std::string& path : kept) EXPECT_TRUE(testsupport::PathExists(path)) << path;
}

}  // namespace
