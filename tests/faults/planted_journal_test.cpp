// A journal folder that a run finds but did not leave as the installer
// leaves one (written by hand, copied from another home, damaged, reached
// through a link, owned or opened up by another user) never makes a run act
// outside the installation: each record it refuses is named in a warning,
// each folder it will not read is set aside with the reason and kept until
// the run has committed its installation, and both runs end as an
// uninterrupted one, every sentinel around HOME as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "rollback/journal.h"
#include "sweep.h"
#include "testsupport/tables.h"

namespace {

using namespace faulttest;
using rollback::Record;
using rollback::Root;
using rollback::Step;
using testsupport::WriteFile;

constexpr std::uint64_t kNonce = 0x5eed5eed5eed5eedULL;
constexpr std::uint64_t kIdentity = 0x00000000deadbeefULL;
const std::string kFolderName = ".launcher-installer-rollback-0000abcd";

Record pathRecord(Step step, std::string path, std::string name = "", std::string kept = "", Root root = Root::Installation) {
  Record record;
  record.step = step;
  record.root = root;
  record.path = std::move(path);
  record.name = std::move(name);
  record.kept = std::move(kept);
  return record;
}

// The header a run of this installation writes: the installation directory's
// identity, in the token file a run keeps beside its journal, and the user
// running it.
rollback::Header headerFor(const std::string& installDir) {
  WriteFile(installDir + "/.launcher-installer-id", "00000000deadbeef", 0600);
  return {kNonce, kIdentity, static_cast<std::uint32_t>(::getuid())};
}

std::string journalOf(const rollback::Header& header, const std::vector<Record>& records) {
  std::string bytes = rollback::EncodeHeader(header);
  for (const Record& record : records) bytes += rollback::EncodeRecord(record, header.nonce);
  return bytes;
}

// Where a case plants its folder: the installation directory {I}, the folder
// {F}, and HOME {H}.
struct Place {
  std::string installDir;
  std::string folder;
  std::string home;
};

struct PlantedCase {
  std::string name;
  std::function<void(const Place&)> plant;
  // The first run's warnings, {F} and {I} expanded; the digits of the
  // installer's hidden names are not compared (they are random).
  Strings warnings;
  bool needsRoot = false;  // the folder is handed to another user
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

// A folder as the installer makes one, holding a journal with these records.
void plantJournal(const Place& at, const std::vector<Record>& records) {
  ::mkdir(at.folder.c_str(), 0700);
  WriteFile(at.folder + "/journal", journalOf(headerFor(at.installDir), records), 0600);
}

// One record that would reach outside, refused, and the journal then undone
// as one with nothing to undo.
PlantedCase refusedRecord(std::string name, Record record, std::string reason) {
  return {std::move(name), [record](const Place& at) { plantJournal(at, {record}); },
          {"WARNING Ignoring a record of the journal in {F} (" + std::move(reason) + ")"}};
}

const std::string kSetAside = "WARNING Set aside {F}, which is not a journal of this installation (";
const std::string kIgnoredName = "), as {I}/.launcher-installer-ignored-XXXXXXXX";
const std::string kNotUndone =
    "WARNING The interrupted installation recorded in {F} could not be fully undone; it was set aside as "
    "{I}/.launcher-installer-unfinished-XXXXXXXX";

// The earlier licence, as the base has it, and what a run that replaced it
// or rewrote it in place records of it.
const std::string kEarlierLicence = "earlier licence\n";
Record replacedLicence() {
  Record record = pathRecord(Step::Replaced, "LICENSE.txt", ".launcher-installer-new-0000abcd",
                             ".launcher-installer-old-0000abcd");
  record.mode = S_IFREG | 0600;
  record.size = kEarlierLicence.size();
  return record;
}
Record copiedLicence() {
  Record record = pathRecord(Step::Copied, "LICENSE.txt", "copy-1");
  record.size = kEarlierLicence.size();
  return record;
}

const std::vector<PlantedCase> kCases = {
    refusedRecord("AbsolutePath", pathRecord(Step::Created, "/sentinel folder"),
                  "the path \"/sentinel folder\" is not a clean relative path"),
    refusedRecord("ParentPath", pathRecord(Step::Created, "../sentinel folder"),
                  "the path \"../sentinel folder\" is not a clean relative path"),
    refusedRecord("ParentInTheMiddle", pathRecord(Step::Created, "launcher-v2.2023.12/../../sentinel folder"),
                  "the path \"launcher-v2.2023.12/../../sentinel folder\" is not a clean relative path"),
    refusedRecord("PathCutByANul", pathRecord(Step::Created, std::string("launcher-v2.2023.12\0/x", 22)),
                  "the path \"launcher-v2.2023.12\\x00/x\" is not a clean relative path"),
    refusedRecord("EmptyPath", pathRecord(Step::Created, ""), "the path \"\" is not a clean relative path"),
    refusedRecord("ReservedName", pathRecord(Step::Created, ".launcher-installer-lock"),
                  "the path \".launcher-installer-lock\" holds a name reserved for the installer"),
    refusedRecord("SetAsideUnderAnotherName", pathRecord(Step::SetAside, "LICENSE.txt", "../../sentinel"),
                  "the record names \"../../sentinel\" and \"\", which this installer does not make"),
    refusedRecord("KeptCopyOutside",
                  pathRecord(Step::Replaced, "LICENSE.txt", ".launcher-installer-new-0000abcd", "../sentinel"),
                  "the record names \".launcher-installer-new-0000abcd\" and \"../sentinel\", which this installer "
                  "does not make"),
    refusedRecord("AnotherRecordBesideTheLaunchersOne",
                  pathRecord(Step::Created, "sentinel", "", "", Root::Records),
                  "the path \"sentinel\" is not the launcherpath record"),
    {"ForAnotherDirectory",
     [](const Place& at) {
       rollback::Header header = headerFor(at.installDir);
       ++header.identity;
       ::mkdir(at.folder.c_str(), 0700);
       WriteFile(at.folder + "/journal", journalOf(header, {pathRecord(Step::Created, "launcher-v2.2023.12")}), 0600);
     },
     {kSetAside + "it was written for another directory" + kIgnoredName}},
    // A journal names its directory by the token and by the directory's
    // device and inode: one copied in from another installation, with no
    // token here to compare, still names another directory.
    {"FromAnotherDirectoryWithNoToken",
     [](const Place& at) {
       rollback::Header header = headerFor(at.installDir);
       struct stat home;
       ::stat(at.home.c_str(), &home);
       header.device = home.st_dev;
       header.inode = home.st_ino;
       ::unlink((at.installDir + "/.launcher-installer-id").c_str());
       ::mkdir(at.folder.c_str(), 0700);
       WriteFile(at.folder + "/journal", journalOf(header, {pathRecord(Step::Created, "launcher-v2.2023.12")}), 0600);
     },
     {kSetAside + "it was written for another directory" + kIgnoredName}},
    // The format before named the directory by its token alone.
    {"OfTheFormatBeforeWithNoToken",
     [](const Place& at) {
       const rollback::Header header = headerFor(at.installDir);
       ::unlink((at.installDir + "/.launcher-installer-id").c_str());
       ::mkdir(at.folder.c_str(), 0700);
       WriteFile(at.folder + "/journal",
                 rollback::EncodeHeader(header, 4) +
                     rollback::EncodeRecord(pathRecord(Step::Created, "launcher-v2.2023.12"), header.nonce),
                 0600);
     },
     {kSetAside + "it was written for another directory" + kIgnoredName}},
    {"ByAnotherUser",
     [](const Place& at) {
       rollback::Header header = headerFor(at.installDir);
       header.owner = 65534;
       ::mkdir(at.folder.c_str(), 0700);
       WriteFile(at.folder + "/journal", journalOf(header, {pathRecord(Step::Created, "launcher-v2.2023.12")}), 0600);
     },
     {kSetAside + "it was written by another user" + kIgnoredName}},
    {"FolderOfAnotherUser",
     [](const Place& at) {
       plantJournal(at, {pathRecord(Step::Created, "launcher-v2.2023.12")});
       testsupport::ChownToNobody(at.folder);
     },
     {kSetAside + "it belongs to another user" + kIgnoredName},
     true},
    {"FolderOpenToOthers",
     [](const Place& at) {
       plantJournal(at, {pathRecord(Step::Created, "launcher-v2.2023.12")});
       ::chmod(at.folder.c_str(), 0777);
     },
     {kSetAside + "its mode is 0777" + kIgnoredName}},
    {"FolderIsALink",
     [](const Place& at) { std::filesystem::create_directory_symlink(at.home + "/sentinel folder", at.folder); },
     {kSetAside + "it is a symbolic link" + kIgnoredName}},
    {"JournalIsALink",
     [](const Place& at) {
       ::mkdir(at.folder.c_str(), 0700);
       std::filesystem::create_symlink(at.home + "/sentinel", at.folder + "/journal");
     },
     {kSetAside + "open {F}/journal: Too many levels of symbolic links" + kIgnoredName}},
    // Nothing the recovery opens keeps it waiting, and what is not a file of
    // the kind the installer keeps is never put back.
    {"JournalIsAPipe",
     [](const Place& at) {
       ::mkdir(at.folder.c_str(), 0700);
       ::mkfifo((at.folder + "/journal").c_str(), 0600);
     },
     {kSetAside + "{F}/journal is not a regular file" + kIgnoredName}},
    {"CopyIsAPipe",
     [](const Place& at) {
       plantJournal(at, {copiedLicence()});
       ::mkfifo((at.folder + "/copy-1").c_str(), 0600);
     },
     {kNotUndone}},
    {"KeptFileIsAPipe",
     [](const Place& at) {
       plantJournal(at, {replacedLicence()});
       ::mkfifo((at.installDir + "/.launcher-installer-old-0000abcd").c_str(), 0600);
     },
     {kNotUndone}},
    // Something at the token's name that no new token can be renamed over
    // is moved aside, and the run goes on without a token, as with none.
    {"AFolderAtTheToken",
     [](const Place& at) {
       ::mkdir((at.installDir + "/.launcher-installer-id").c_str(), 0755);
       WriteFile(at.installDir + "/.launcher-installer-id/note", "kept\n", 0600);
     },
     {"WARNING Set aside {I}/.launcher-installer-id, which is not a token of this installation (it is a directory), "
      "as {I}/.launcher-installer-ignored-XXXXXXXX"}},
    {"AFolderAtTheTokensTemporaryName",
     [](const Place& at) { ::mkdir((at.installDir + "/.launcher-installer-id-new").c_str(), 0755); },
     {"WARNING Set aside {I}/.launcher-installer-id-new, which is not a token of this installation (it is a "
      "directory), as {I}/.launcher-installer-ignored-XXXXXXXX"}},
    {"ABitFlippedInARecord",
     [](const Place& at) {
       plantJournal(at, {pathRecord(Step::Created, "launcher-v2.2023.13")});
       std::string bytes = testsupport::ReadFile(at.folder + "/journal");
       bytes[bytes.rfind("2023.13") + 6] ^= 0x01;  // "2023.13" read as "2023.12"
       WriteFile(at.folder + "/journal", bytes, 0600);
     },
     // The damaged record and all after it are dropped: nothing is left to undo.
     {}},
};

class PlantedJournal : public testing::TestWithParam<PlantedCase> {};

// The installer's hidden names with their eight digits read as XXXXXXXX.
std::string withoutDigits(const std::string& line) {
  static const std::regex digits("(\\.launcher-installer-[a-z]+-)[0-9a-f]{8}");
  return std::regex_replace(line, digits, "$1XXXXXXXX");
}

Strings warningsOf(const Strings& log) {
  Strings warnings;
  for (const std::string& line : log) {
    if (line.starts_with("WARNING ")) warnings.push_back(withoutDigits(line));
  }
  return warnings;
}

TEST_P(PlantedJournal, NothingOutsideTheInstallationIsTouchedAndTheRunsEndAsUninterruptedOnes) {
  if (GetParam().needsRoot && !testsupport::RunningAsRoot()) {
    GTEST_SKIP() << "only root can hand the folder to another user";
  }
  Workbench bench;
  // An earlier version's launcher directory stays beside this one's: a
  // journal that reached it would show.
  InstallEarlier(bench, EarlierVersionInstaller(), LauncherDirOf(bench.at(), kEarlierVersion));
  bench.Save("base");
  ASSERT_EQ(bench.Run().exitStatus, 0);
  const Strings reference = InstalledState(bench.at(), OwnHiddenNames::Dropped);

  bench.Load("base");
  const Place place{bench.at().installDir, bench.at().installDir + "/" + kFolderName, bench.home()};
  GetParam().plant(place);
  const std::size_t earlierLines = sequencetest::logOf(bench.at()).size();

  const testsupport::ProcessResult first = bench.Run();
  EXPECT_EQ(Judge(first, bench, {reference, OwnHiddenNames::Dropped}), Strings{});
  const Strings log = sequencetest::logOf(bench.at());
  Strings expected;
  for (const std::string& line : GetParam().warnings) {
    expected.push_back(withoutDigits(testsupport::Expand(line, {{"{F}", place.folder}, {"{I}", place.installDir}})));
  }
  EXPECT_EQ(warningsOf(Strings(log.begin() + static_cast<std::ptrdiff_t>(earlierLines), log.end())), expected);

  // The run after removes what the first set aside, and warns of nothing.
  const std::size_t firstLines = log.size();
  const testsupport::ProcessResult second = bench.Run();
  EXPECT_EQ(Judge(second, bench, {reference, OwnHiddenNames::Kept}), Strings{});
  const Strings after = sequencetest::logOf(bench.at());
  EXPECT_EQ(warningsOf(Strings(after.begin() + static_cast<std::ptrdiff_t>(firstLines), after.end())), Strings{});
}

INSTANTIATE_TEST_SUITE_P(Folders, PlantedJournal, testing::ValuesIn(kCases), testsupport::CaseName());

// A journal whose header is damaged cannot say whose it is, nor what its
// folder holds: the folder is set aside with what it holds (here the earlier
// launcher, set aside by the run that was killed), and kept through a run
// that fails; only a committed installation lets it go.
TEST(PlantedJournalFolder, ADamagedHeaderKeepsWhatItsFolderHoldsUntilARunCommits) {
  Workbench bench;
  const std::string earlierLauncher = LauncherDirOf(bench.at(), kEarlierVersion);
  InstallEarlier(bench, EarlierVersionInstaller(), earlierLauncher);
  bench.Save("base");
  bench.Load("base");
  const Place at{bench.at().installDir, bench.at().installDir + "/" + kFolderName, bench.home()};
  Record setAside = pathRecord(Step::SetAside, "launcher-v2.2023.12", "aside-1");
  setAside.mode = S_IFDIR | 0755;
  plantJournal(at, {setAside});
  std::filesystem::rename(earlierLauncher, at.folder + "/aside-1");
  std::string bytes = testsupport::ReadFile(at.folder + "/journal");
  bytes[12] ^= 0x04;  // inside the header's magic
  WriteFile(at.folder + "/journal", bytes, 0600);

  const testsupport::ProcessResult failing = bench.Run(sequencetest::variant("payload-bad-entries"));
  EXPECT_EQ(failing.exitStatus, 0);
  EXPECT_EQ(failing.err, sequencetest::kBoxFailed);
  Strings kept;
  for (const std::string& path : OwnHiddenPaths(bench.home())) {
    if (testsupport::PathExists(path + "/aside-1/from the earlier build.txt")) kept.push_back(path);
  }
  ASSERT_EQ(kept.size(), 1u) << "the earlier launcher, set aside";
  EXPECT_TRUE(kept[0].find("/.launcher-installer-ignored-") != std::string::npos) << kept[0];

  EXPECT_EQ(bench.Run().exitStatus, 0);
  EXPECT_EQ(OwnHiddenPaths(bench.home()), Strings{}) << "gone once an installation is committed";
}

// A journal damaged before its end (a record in the middle that no longer
// reads, more after it) may tell of steps the later records record: it is
// kept whole, nothing cut from it or added to it, in the folder set aside for
// the user to see, and the run journals into a fresh one of its own.
TEST(PlantedJournalFolder, OneDamagedBeforeItsEndIsKeptWhole) {
  Workbench bench;
  InstallEarlier(bench, EarlierVersionInstaller(), LauncherDirOf(bench.at(), kEarlierVersion));
  bench.Save("base");
  bench.Load("base");
  const Place at{bench.at().installDir, bench.at().installDir + "/" + kFolderName, bench.home()};
  plantJournal(at, {pathRecord(Step::Created, "first"), pathRecord(Step::Created, "second"),
                    pathRecord(Step::Created, "third")});
  std::string bytes = testsupport::ReadFile(at.folder + "/journal");
  const std::size_t second = rollback::EncodeHeader(headerFor(at.installDir)).size() +
                             rollback::EncodeRecord(pathRecord(Step::Created, "first"), kNonce).size();
  bytes[second + 12] ^= 0x01;  // inside the second record's path
  WriteFile(at.folder + "/journal", bytes, 0600);

  // A failing run: a committed one would let the set-aside folder go.
  const testsupport::ProcessResult failing = bench.Run(sequencetest::variant("payload-bad-entries"));
  EXPECT_EQ(failing.exitStatus, 0);
  Strings kept;
  for (const std::string& path : OwnHiddenPaths(bench.home())) {
    if (path.find("/.launcher-installer-unfinished-") != std::string::npos) kept.push_back(path);
  }
  ASSERT_EQ(kept.size(), 1u) << "the damaged journal's folder, set aside";
  EXPECT_EQ(testsupport::ReadFile(kept[0] + "/journal"), bytes) << "the damaged journal, whole";
}

// A journal of a later format, left by a newer installer that was killed:
// this one cannot read it, so it leaves it and everything it names alone,
// and fails before it touches anything, saying that the newer installer
// completes it.
TEST(PlantedJournalFolder, OneOfALaterFormatIsLeftAloneAndTheRunFailsNamingIt) {
  Workbench bench;
  const std::string earlierLauncher = LauncherDirOf(bench.at(), kEarlierVersion);
  InstallEarlier(bench, EarlierVersionInstaller(), earlierLauncher);
  bench.Save("base");
  bench.Load("base");
  const Place at{bench.at().installDir, bench.at().installDir + "/" + kFolderName, bench.home()};
  Record setAside = pathRecord(Step::SetAside, "launcher-v2.2023.12", "aside-1");
  setAside.mode = S_IFDIR | 0755;
  ::mkdir(at.folder.c_str(), 0700);
  std::string bytes = rollback::EncodeHeader(headerFor(at.installDir), rollback::kJournalFormat + 1);
  bytes += rollback::EncodeRecord(setAside, kNonce);
  WriteFile(at.folder + "/journal", bytes, 0600);
  std::filesystem::rename(earlierLauncher, at.folder + "/aside-1");
  const Strings before = InstalledState(bench.at());
  const std::size_t earlierLines = sequencetest::logOf(bench.at()).size();

  const testsupport::ProcessResult run = bench.Run();
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, sequencetest::kBoxFailed);
  EXPECT_EQ(InstalledState(bench.at()), before) << "nothing is touched, the newer journal's folder included";
  const Strings log = sequencetest::logOf(bench.at());
  EXPECT_EQ(sequencetest::fromCritical(Strings(log.begin() + static_cast<std::ptrdiff_t>(earlierLines), log.end())),
            (Strings{"CRITICAL Launcher installation failed (the installation recorded in " + at.folder +
                         " was interrupted while a newer installer ran; run that newer installer again to complete it)",
                     "INFO Cleaning " + bench.at().launcherDir + " after error"}));
}

// Hard links lead outside the installation: a journal that is one, or a file
// that one record would rewrite in place, is never written into.
struct HardLinkCase {
  std::string name;
  // Plants the case; the document is the file outside the links share.
  std::function<void(const Place&, const std::string& document)> plant;
  Strings warnings;
};

void PrintTo(const HardLinkCase& c, std::ostream* os) { *os << c.name; }

class HardLinkToADocument : public testing::TestWithParam<HardLinkCase> {};

TEST_P(HardLinkToADocument, IsNeverWrittenInto) {
  Workbench bench;
  InstallEarlier(bench, EarlierVersionInstaller(), LauncherDirOf(bench.at(), kEarlierVersion));
  bench.Save("base");
  bench.Load("base");
  const Place at{bench.at().installDir, bench.at().installDir + "/" + kFolderName, bench.home()};
  const std::string document = bench.home() + "/Documents/letter";
  GetParam().plant(at, document);
  const std::string content = testsupport::ReadFile(document);
  const std::size_t earlierLines = sequencetest::logOf(bench.at()).size();

  const testsupport::ProcessResult run = bench.Run();
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(testsupport::ReadFile(document), content);
  const Strings log = sequencetest::logOf(bench.at());
  EXPECT_EQ(log.back(), "INFO Installation finished");
  Strings expected;
  for (const std::string& line : GetParam().warnings) {
    expected.push_back(withoutDigits(testsupport::Expand(line, {{"{F}", at.folder}, {"{I}", at.installDir}})));
  }
  EXPECT_EQ(warningsOf(Strings(log.begin() + static_cast<std::ptrdiff_t>(earlierLines), log.end())), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Links, HardLinkToADocument,
    testing::Values(
        HardLinkCase{"TheJournal",
                     [](const Place& at, const std::string& document) {
                       plantJournal(at, {pathRecord(Step::Created, "launcher-v2.2023.13")});
                       WriteFile(document, testsupport::ReadFile(at.folder + "/journal"), 0600);
                       ::unlink((at.folder + "/journal").c_str());
                       ::link(document.c_str(), (at.folder + "/journal").c_str());
                     },
                     {kSetAside + "{F}/journal has other hard links, which may lie outside the installation" +
                      kIgnoredName}},
        HardLinkCase{"AFileRewrittenInPlace",
                     [](const Place& at, const std::string& document) {
                       plantJournal(at, {copiedLicence()});
                       WriteFile(at.folder + "/copy-1", "forged content\n", 0600);
                       WriteFile(document, "a letter\n", 0600);
                       ::unlink((at.installDir + "/LICENSE.txt").c_str());
                       ::link(document.c_str(), (at.installDir + "/LICENSE.txt").c_str());
                     },
                     {kNotUndone}}),
    testsupport::CaseName());

}  // namespace
