// The transaction as the installation uses it: one undo, the same in the run
// and in the next one, puts back exactly what an extraction replaced, newest
// first, and removes what it made; a journal follows its folder when the
// folder is copied whole; what no journal accounts for is kept until an
// installation is committed; and a committed installation leaves none of the
// installer's own files behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "rollback/journal.h"
#include "rollback/transaction.h"
#include "testsupport/files.h"
#include "testsupport/installation.h"
#include "testsupport/process.h"
#include "testsupport/zip.h"

namespace {

namespace fs = std::filesystem;
using testsupport::File;
using testsupport::ListTreeWithContents;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using testsupport::WriteFile;
using Lines = std::vector<std::string>;

// A home with an installation directory and a records folder, under root
// (a scratch folder, or a copy of one).
struct Home {
  explicit Home(std::string rootPath)
      : root(std::move(rootPath)), installation(root + "/installation"), record(root + "/records/launcherpath") {}

  std::string root;
  std::string installation;
  std::string record;
  Lines info;
  Lines warnings;

  rollback::Reporter reporter() {
    return {[this](const std::string& line) { info.push_back(line); },
            [this](const std::string& line) { warnings.push_back(line); },
            {}};
  }

  common::Error begin(rollback::Transaction& transaction) {
    return transaction.Begin(installation, rollback::OneRecord(record, S_IFREG | 0755), reporter());
  }

  // Every path below the root whose name is the installer's own.
  Lines leftovers() const { return testsupport::OwnHiddenPaths(root); }
};

std::string extract(const std::string& image, const std::string& target, rollback::Transaction& transaction,
                    installer::ExistingTarget existing = installer::ExistingTarget::ExtractInto) {
  auto [path, err] = installer::Install(testsupport::Bytes(image), target, existing, {}, transaction);
  return err.Text();
}

std::string withBadEntry(std::vector<testsupport::ZipEntry> entries) {
  entries.push_back(File("bad", "x"));
  std::string image = testsupport::MakeZip(entries);
  testsupport::Put32(image, testsupport::CentralRecord(image, "bad") + testsupport::kCentralCrc, 1);
  testsupport::Put32(image, testsupport::LocalHeader(image, "bad") + testsupport::kLocalCrc, 1);
  return image;
}

TEST(Transaction, PutsBackWhatAFailedExtractionReplacedAndRemovesWhatItMade) {
  ScratchDir scratch;
  Home home(scratch.path());
  WriteFile(home.installation + "/a", "earlier a", 0600);
  WriteFile(home.installation + "/sub/b", "earlier b", 0640);
  const Lines before = ListTreeWithContents(home.installation);

  rollback::Transaction transaction;
  ASSERT_FALSE(home.begin(transaction));
  EXPECT_TRUE(extract(withBadEntry({File("a", "new a"), File("sub/b", "new b"), File("sub/c", "new c")}),
                      home.installation, transaction)
                  .starts_with("Couldn't create file bad ("));
  transaction.Restore(home.reporter());
  transaction.Release();

  EXPECT_EQ(ListTreeWithContents(home.installation), before);
  EXPECT_EQ(home.info, (Lines{"Cleaning " + home.installation + "/sub/c after error",
                              "Cleaning " + home.installation + "/bad after error",
                              "Restoring " + home.installation + "/sub/b after error",
                              "Restoring " + home.installation + "/a after error"}))
      << "what the run made first, in the order it made it; then what it replaced, newest first";
  EXPECT_EQ(home.warnings, Lines{});
  EXPECT_EQ(home.leftovers(), Lines{});
}

// An archive that writes one path twice is refused at the second entry; the
// earlier content comes back, not the first entry's.
TEST(Transaction, ASecondWriteToAPathIsRefusedAndTheEarlierContentComesBack) {
  ScratchDir scratch;
  Home home(scratch.path());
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
  ScratchDir scratch;
  Home home(scratch.path());
  WriteFile(home.installation + "/locked/key", "earlier key", 0644);
  ::chmod(scratch.path().c_str(), 0755);
  testsupport::ChownToNobody(scratch.path());
  // A write clears set-user-ID for all but root: the file keeps it through
  // the rewrite and through the undo's.
  ::chmod((home.installation + "/locked/key").c_str(), 04755);
  ::chmod((home.installation + "/locked").c_str(), 0555);

  const std::string outcome = testsupport::RunAsNobody([&] {
    const auto key = [&] {
      char mode[8];
      std::snprintf(mode, sizeof mode, " %04o", testsupport::Mode(home.installation + "/locked/key"));
      return ReadFile(home.installation + "/locked/key") + mode;
    };
    std::string text;
    for (const bool commit : {false, true}) {
      rollback::Transaction transaction;
      if (auto err = home.begin(transaction)) return err.Text();
      const std::string image = commit ? testsupport::MakeZip({File("locked/key", "new key")})
                                       : withBadEntry({File("locked/key", "new key")});
      const std::string error = extract(image, home.installation, transaction);
      text += "[" + error + "] " + key();
      if (commit) {
        if (auto err = transaction.Commit(home.reporter())) text += " commit: " + err.Text();
      } else {
        transaction.Restore(home.reporter());
      }
      transaction.Release();
      text += " -> " + key() + "\n";
    }
    for (const std::string& line : home.info) text += line + "\n";
    for (const std::string& line : home.warnings) text += "warning: " + line + "\n";
    return text;
  });
  EXPECT_EQ(outcome,
            "[Couldn't create file bad (Couldn't copy content of file " + home.installation +
                "/bad (checksum error: the data's CRC-32 is 8cdc1683, the recorded one 00000001))] new key 4755 -> "
                "earlier key 4755\n"
                "[] new key 4755 -> new key 4755\n"
                "Cleaning " + home.installation + "/bad after error\n"
                "Restoring " + home.installation + "/locked/key after error\n");
  EXPECT_EQ(home.leftovers(), Lines{});
}

// A run that ends without a word (its transaction neither restored nor
// committed, as when it is killed) leaves its journal, which the next run
// undoes with the same undo.
void endWithoutAWord(Home& home) {
  rollback::Transaction transaction;
  ASSERT_FALSE(home.begin(transaction));
  ASSERT_EQ(extract(testsupport::MakeZip({File("a", "new a"), File("made/new", "n")}), home.installation, transaction),
            "");
  ASSERT_EQ(extract(testsupport::MakeZip({File("fresh", "f")}), home.installation + "/launcher", transaction,
                    installer::ExistingTarget::Remove),
            "");
  auto [record, recordErr] = installer::SaveLauncherFile(home.installation, home.record, transaction);
  ASSERT_FALSE(recordErr) << recordErr.Text();
}  // gone without Restore or Commit: the lock goes with it

void layOutEarlier(const Home& home) {
  WriteFile(home.installation + "/a", "earlier a");
  WriteFile(home.installation + "/launcher/old", "earlier launcher");
  WriteFile(home.record, "earlier record");
}

Lines restoredAfterAnInterruption(const Home& home) {
  return {"Cleaning " + home.installation + "/made after an interrupted installation",
          "Cleaning " + home.installation + "/launcher after an interrupted installation",
          "Restoring " + home.record + " after an interrupted installation",
          "Restoring " + home.installation + "/launcher after an interrupted installation",
          "Restoring " + home.installation + "/a after an interrupted installation"};
}

TEST(Transaction, TheNextRunUndoesARunThatEndedWithoutAWord) {
  ScratchDir scratch;
  Home home(scratch.path());
  layOutEarlier(home);
  const Lines before = ListTreeWithContents(home.root);
  endWithoutAWord(home);

  rollback::Transaction next;
  ASSERT_FALSE(home.begin(next));
  next.Restore(home.reporter());  // nothing of its own to put back: its journal goes
  next.Release();
  EXPECT_EQ(ListTreeWithContents(home.root), before);
  EXPECT_EQ(home.info, restoredAfterAnInterruption(home));
  EXPECT_EQ(home.warnings, Lines{});
}

// The journal names its directory by a token beside it, which moves with the
// folder: a folder copied elsewhere whole (or remounted, or restored from a
// backup) is still undone, its kept originals put back rather than swept.
TEST(Transaction, AJournalFollowsItsFolderWhenTheFolderIsCopiedWhole) {
  ScratchDir scratch;
  Home home(scratch / "before");
  layOutEarlier(home);
  const Lines before = ListTreeWithContents(home.root);
  endWithoutAWord(home);
  fs::copy(home.root, scratch / "after", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(home.root);

  Home moved(scratch / "after");
  rollback::Transaction next;
  ASSERT_FALSE(moved.begin(next));
  next.Restore(moved.reporter());
  next.Release();
  EXPECT_EQ(ListTreeWithContents(moved.root), before);
  EXPECT_EQ(moved.info, restoredAfterAnInterruption(moved));
  EXPECT_EQ(moved.warnings, Lines{});
}

// A journal folder that truly belongs elsewhere (brought in without the token
// of the directory it was written for) is set aside with a warning, and what
// it keeps stays until an installation is committed.
TEST(Transaction, AJournalOfAnotherDirectoryIsKeptUntilAnInstallationIsCommitted) {
  ScratchDir scratch;
  Home elsewhere(scratch / "elsewhere");
  layOutEarlier(elsewhere);
  endWithoutAWord(elsewhere);
  Home home(scratch / "home");
  fs::create_directories(home.installation);
  for (const auto& entry : fs::directory_iterator(elsewhere.installation)) {
    if (entry.path().filename().string().starts_with(".launcher-installer-rollback-")) {
      fs::copy(entry.path(), home.installation + "/" + entry.path().filename().string(), fs::copy_options::recursive);
    }
  }

  rollback::Transaction failing;
  ASSERT_FALSE(home.begin(failing));
  failing.Restore(home.reporter());
  failing.Release();
  ASSERT_EQ(home.warnings.size(), 1u);
  EXPECT_TRUE(home.warnings[0].ends_with(", which is not a journal of this installation (it was written for another "
                                         "directory), as " + home.leftovers().front()))
      << home.warnings[0];
  const std::string setAside = home.leftovers().front();
  EXPECT_EQ(ReadFile(setAside + "/aside-1/old"), "earlier launcher") << "kept through a failed run";

  rollback::Transaction committing;
  ASSERT_FALSE(home.begin(committing));
  EXPECT_FALSE(committing.Commit(home.reporter()));
  committing.Release();
  EXPECT_EQ(home.leftovers(), Lines{}) << "gone once an installation is committed";
}

TEST(Transaction, ACommittedInstallationLeavesNothingOfTheInstallersOwn) {
  ScratchDir scratch;
  Home home(scratch.path());
  layOutEarlier(home);
  rollback::Transaction transaction;
  ASSERT_FALSE(home.begin(transaction));
  ASSERT_EQ(extract(testsupport::MakeZip({File("a", "new a")}), home.installation, transaction), "");
  ASSERT_EQ(extract(testsupport::MakeZip({File("fresh", "f")}), home.installation + "/launcher", transaction,
                    installer::ExistingTarget::Remove),
            "");
  auto [record, recordErr] = installer::SaveLauncherFile(home.installation, home.record, transaction);
  ASSERT_FALSE(recordErr) << recordErr.Text();
  EXPECT_FALSE(transaction.Commit(home.reporter()));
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

// A journal marked done is never replayed: the paths it names may hold a
// later installation's files by now. It goes without a word once it holds
// nothing more; whatever it still holds is kept until a commit.
TEST(Transaction, AJournalMarkedDoneIsNeverReplayed) {
  ScratchDir scratch;
  Home home(scratch.path());
  WriteFile(home.installation + "/made", "a later installation's");
  WriteFile(home.installation + "/.launcher-installer-id", "00000000000012ab", 0600);
  const rollback::Header header{0x1234, 0x12ab, static_cast<std::uint32_t>(::getuid())};
  rollback::Record created;
  created.step = rollback::Step::Created;
  created.path = "made";
  for (const std::string held : {"", "aside-1"}) {
    SCOPED_TRACE(held.empty() ? "holding only the journal" : "holding " + held);
    const std::string folder = home.installation + "/.launcher-installer-rollback-0123abcd";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    WriteFile(folder + "/journal",
              rollback::EncodeHeader(header) + rollback::EncodeRecord(created, header.nonce) +
                  rollback::EncodeRecord(rollback::Marker(rollback::Step::Done), header.nonce),
              0600);
    if (!held.empty()) WriteFile(folder + "/" + held, "kept");
    home.info.clear();
    rollback::Transaction transaction;
    ASSERT_FALSE(home.begin(transaction));
    EXPECT_EQ(ReadFile(home.installation + "/made"), "a later installation's");
    EXPECT_FALSE(testsupport::PathExists(folder));
    EXPECT_EQ(home.leftovers().size(), held.empty() ? 3u : 4u)
        << "its folder, kept, besides this run's lock, token and journal";
    transaction.Restore(home.reporter());  // nothing of its own to put back
    transaction.Release();
    EXPECT_EQ(home.info, Lines{});
    EXPECT_EQ(home.warnings, Lines{});
    rollback::Transaction committing;
    ASSERT_FALSE(home.begin(committing));
    EXPECT_FALSE(committing.Commit(home.reporter()));
    committing.Release();
    EXPECT_EQ(home.leftovers(), Lines{});
    WriteFile(home.installation + "/.launcher-installer-id", "00000000000012ab", 0600);
  }
}

// Kept and temporary files that no journal accounts for any more (their
// journal was damaged, say) are the installer's own by their names: they
// stay until an installation is committed, which removes them from the
// folders it wrote into; other environments' files beside the record stay.
TEST(Transaction, LeftoversOfLostJournalsAreSweptOnceAnInstallationIsCommitted) {
  ScratchDir scratch;
  Home home(scratch.path());
  const std::vector<std::string> swept = {
      home.installation + "/.launcher-installer-old-0123abcd", home.installation + "/.launcher-installer-new-0123abcd",
      home.installation + "/sub/.launcher-installer-old-89abcdef",
      home.root + "/records/.launcher-installer-old-00000000-launcherpath",
      home.installation + "/.launcher-installer-unfinished-0123abcd/journal",
      home.installation + "/.launcher-installer-ignored-0123abcd/journal"};
  const std::vector<std::string> kept = {home.root + "/records/.launcher-installer-old-00000000-launcherpath-dev",
                                         home.installation + "/deeper/.launcher-installer-old-0123abcd"};
  for (const std::string& path : swept) WriteFile(path, "x");
  for (const std::string& path : kept) WriteFile(path, "x");
  WriteFile(home.installation + "/sub/b", "earlier b");
  for (const bool commit : {false, true}) {
    rollback::Transaction transaction;
    ASSERT_FALSE(home.begin(transaction));
    ASSERT_EQ(extract(testsupport::MakeZip({File("sub/b", "new b")}), home.installation, transaction), "");
    if (commit) {
      EXPECT_FALSE(transaction.Commit(home.reporter()));
    } else {
      transaction.Restore(home.reporter());
    }
    transaction.Release();
    for (const std::string& path : swept) {
      EXPECT_EQ(testsupport::PathExists(path), !commit) << path << (commit ? " after a commit" : " after a failure");
    }
    for (const std::string& path : kept) EXPECT_TRUE(testsupport::PathExists(path)) << path;
  }
}

}  // namespace
