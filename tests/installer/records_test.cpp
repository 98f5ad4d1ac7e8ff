// The one write primitive and the two records written through it, the
// symbolic link's halves, and the probe for an earlier installation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/path.h"
#include "fsutils/descriptors.h"
#include "installer/installer.h"
#include "rollback/transaction.h"
#include "symlink.h"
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
class FailingReader final : public common::Reader {
 public:
  explicit FailingReader(std::string bytes) : bytes_(std::move(bytes)) {}
  common::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    // Once the bytes are used up, further reads fail. With "partial" and a larger buffer, the
    // first call hands over seven bytes without an error and the second returns 0 with "boom", so
    // the consumer has taken real content before it learns of the failure.
    if (bytes_.empty()) return {0, common::Error("boom")};
    // A buffer smaller than what is left takes just its fill; the rest stays in bytes_ for the
    // next call.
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

// A transaction over "installation" in a scratch folder, with the
// launcherpath record in "records", as a run has one.
struct Installation {
  // Works out the two paths and starts nothing, so a temporary Installation serves below to learn
  // where a record will lie.
  explicit Installation(const ScratchDir& scratch)
      : directory(scratch / "installation"), record(scratch / "records/launcherpath") {}

  // Has to succeed before write(), which resolves paths and opens folders through the started
  // transaction. An empty string means success here and in write().
  std::string begin() { return transaction.Begin(directory, rollback::OneRecord(record, S_IFREG | 0755), {}).Text(); }

  // Writes the file at path (in or below the directory, its folders there)
  // with the primitive.
  std::string write(const std::string& path, common::Reader& source, std::uint32_t mode,
                    rollback::Transaction::NewFile newFile = rollback::Transaction::NewFile::InPlace) {
    // The path is resolved to its place in the installation, the parent folder is opened relative
    // to the installation's descriptor, and the file is then named by its last element. For
    // "keys/public.pem" that is the folder "keys" and the name "public.pem".
    auto [place, placeErr] = transaction.PlaceOf(path);
    if (placeErr) return placeErr.Text();
    auto [parent, walkErrno] = fsutils::OpenParentAt(transaction.InstallationFd(), place.relative);
    if (!parent) return "no parent: " + std::to_string(walkErrno);
    // The call borrows the raw descriptor, so parent has to stay alive until it returns. The full
    // path goes along with the short name and is what the expected error texts show.
    return transaction.WriteFileAt({parent.Get(), fsutils::LastElement(place.relative), place, path}, mode, source,
                                   newFile)
        .Text();
  }

  std::string directory;
  std::string record;
  rollback::Transaction transaction;
};

// Goes through the failures in turn: a target that is a directory, a target of a kind that is
// refused, and a source that breaks off midway.
TEST(WriteFileAt, ReportsEachStepThatFails) {
  ScratchDir scratch;
  Installation installation(scratch);
  ::mkdir(installation.directory.c_str(), 0755);
  ::mkdir((installation.directory + "/dir").c_str(), 0755);
  ::mkfifo((installation.directory + "/pipe").c_str(), 0644);
  ASSERT_EQ(installation.begin(), "");
  const std::string dir = installation.directory + "/dir";
  const std::string pipe = installation.directory + "/pipe";
  common::BytesReader reader("content");
  EXPECT_EQ(installation.write(dir, reader, 0100644),
            "Couldn't open file in write mode " + dir + " (open " + dir + ": Is a directory)");
  EXPECT_EQ(installation.write(pipe, reader, 0100644),
            "Couldn't open file in write mode " + pipe + " (" + pipe + " is neither a regular file nor a symbolic link)")
      << "never waits for a reader of the pipe";

  const std::string fresh = installation.directory + "/f";
  // The source fails on its second read, when "partial" has already been delivered. A new file is
  // written in place by default, so those bytes are found in it afterwards.
  FailingReader failing("partial");
  EXPECT_EQ(installation.write(fresh, failing, 0100644), "Couldn't copy content of file " + fresh + " (boom)");
  EXPECT_EQ(ReadFile(fresh), "partial") << "what was written of a new file stays";
  // An error converts to true when set, so this expects a commit that succeeds, even after three
  // failed writes in the same transaction.
  EXPECT_FALSE(installation.transaction.Commit({}));
}

TEST(WriteFileAt, ReplacesAnExistingFileOnlyOnceTheNewContentIsComplete) {
  ScratchDir scratch;
  testsupport::UmaskScope umask(022);
  Installation installation(scratch);
  const std::string file = installation.directory + "/f";
  // The earlier mode 0640 differs from the 0600 asked for by both rewrites, so the listing at the
  // end can tell which of the two was kept.
  WriteFile(file, "earlier", 0640);
  ASSERT_EQ(installation.begin(), "");
  FailingReader failing("partial");
  EXPECT_EQ(installation.write(file, failing, 0100600), "Couldn't copy content of file " + file + " (boom)");
  EXPECT_EQ(ReadFile(file), "earlier") << "a failed rewrite leaves the earlier file whole";

  common::BytesReader reader("new");
  // The same file is written again in the same transaction, so the failed attempt before must not
  // have left anything that blocks a second one.
  EXPECT_EQ(installation.write(file, reader, 0100600), "");
  EXPECT_EQ(ReadFile(file), "new");

  // A link at the file's place is replaced by the file, never written through.
  WriteFile(scratch / "elsewhere", "untouched", 0600);
  // The link is made after the transaction has begun and just before the write, so the write
  // itself has to notice what stands at the place.
  ASSERT_EQ(::symlink((scratch / "elsewhere").c_str(), (installation.directory + "/l").c_str()), 0);
  common::BytesReader linked("through?");
  EXPECT_EQ(installation.write(installation.directory + "/l", linked, 0100644), "");
  EXPECT_FALSE(installation.transaction.Commit({}));
  // The transaction is committed and released before the folder is listed, since the listing
  // allows for nothing but the two files.
  installation.transaction.Release();
  // Reading "l" back would give "through?" even if the write had followed the link, so the file it
  // pointed to is checked as well.
  EXPECT_EQ(ReadFile(scratch / "elsewhere"), "untouched");
  EXPECT_EQ(ReadFile(installation.directory + "/l"), "through?");
  EXPECT_EQ(testsupport::ListTree(installation.directory), (Lines{"f 0640 f", "f 0644 l"}))
      << "the earlier mode stays, and nothing of the installer's own is left beside";
}

// A folder that takes no new file holding a file that is a hard link of one
// elsewhere: rewriting it in place would write into the other file too.
TEST(WriteFileAt, NeverRewritesInPlaceAFileWithOtherHardLinks) {
  // Root is needed to change to another user, and the case cannot run as root itself, because root
  // is not held back by a folder's missing write permission.
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "only root can run the case as the user nobody";
  ScratchDir scratch;
  Installation installation(scratch);
  const std::string key = installation.directory + "/keys/public.pem";
  // This first write puts the keys folder in place. The name is then unlinked and given to the
  // letter's file, which from there on has two links: "letter" and "public.pem".
  WriteFile(key, "earlier key", 0644);
  WriteFile(scratch / "documents/letter", "a letter", 0644);
  ASSERT_EQ(::unlink(key.c_str()), 0);
  ASSERT_EQ(::link((scratch / "documents/letter").c_str(), key.c_str()), 0);
  // The tree is opened up first and the keys folder closed afterwards. Mode 0555 keeps even the
  // folder's owner from adding an entry, which rules out writing a new file beside the old one and
  // renaming it over.
  openToNobody(scratch);
  ::chmod((installation.directory + "/keys").c_str(), 0555);
  const std::string outcome = testsupport::RunAsNobody([&] {
    // A failed start is returned as the outcome, so it shows up in the comparison below instead of
    // being lost in the other user's run.
    if (const std::string err = installation.begin(); !err.empty()) return err;
    common::BytesReader reader("new key");
    // The text is kept in a variable because the transaction still has to be rolled back before
    // the lambda returns.
    std::string text = installation.write(key, reader, 0100644);
    installation.transaction.Restore({});
    return text;
  });
  EXPECT_EQ(outcome, "Couldn't open file in write mode " + key + " (" + key +
                         " has other hard links, and its folder takes no new file beside it)");
  // The refusal alone would not prove that nothing was written; the other name of the same file
  // shows it.
  EXPECT_EQ(ReadFile(scratch / "documents/letter"), "a letter");
}

TEST(Symlink, MakesTheTargetExactlyOrReportsWhy) {
  ScratchDir scratch;
  // The link is created relative to this descriptor under its short name; the full path passed
  // beside it appears in the error text further down.
  const fsutils::Fd directory(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY));
  // The target is taken byte for byte. A trailing line break is legal in a link's target, and
  // trimming it would make the link point elsewhere.
  common::BytesReader reader("target with line break\n");
  auto [target, err] = installer::readSymlinkTarget(reader);
  EXPECT_FALSE(err);
  EXPECT_FALSE(installer::createSymlinkAt(target, directory.Get(), "l", scratch / "l"));
  EXPECT_EQ(LinkTarget(scratch / "l"), "target with line break\n");

  // A source that breaks off gives an error and not a link to the shortened target "part".
  FailingReader failing("part");
  EXPECT_EQ(installer::readSymlinkTarget(failing).err.Text(), "Couldn't read symlink (boom)");
  // On Linux a path may take 4096 bytes with its terminating null, which leaves 4095 for a target;
  // 5000 is clearly beyond that.
  const std::string tooLong(5000, 'x');
  common::BytesReader longReader(tooLong);
  EXPECT_EQ(installer::readSymlinkTarget(longReader).err.Text(),
            "Couldn't read symlink (the symlink target is longer than 4095 bytes)");

  // An existing entry is not replaced: the creation fails with "File exists" and the file keeps
  // its content, so a caller has to clear the place first.
  WriteFile(scratch / "file", "a file");
  EXPECT_EQ(installer::createSymlinkAt("x", directory.Get(), "file", scratch / "file").Text(),
            "Couldn't create symlink in " + scratch / "file" + " (symlink " + scratch / "file" + ": File exists)");
  EXPECT_EQ(ReadFile(scratch / "file"), "a file");
}

using RecordFunction = common::Result<std::string> (*)(const std::string&, const std::string&,
                                                       rollback::Transaction&);

// One writer under test. Both writers share a signature, so the same cases run over either through
// the function pointer.
struct RecordCase {
  std::string name;
  RecordFunction write;
  bool inRecords;  // the launcherpath record, in the records' folder; else in the installation directory
};

// GoogleTest finds this overload by the parameter's type and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class Record : public testing::TestWithParam<RecordCase> {
 protected:
  // The launcherpath record lies outside the installation directory and has to be the very path
  // that begin() announced to the transaction; beta_branch is a file inside the directory.
  std::string pathIn(const Installation& installation) const {
    return GetParam().inRecords ? installation.record : installation.directory + "/beta_branch";
  }
  // Writes the record in a run of its own, committed.
  common::Result<std::string> run(const ScratchDir& scratch, const std::string& text) const {
    // A fresh Installation for each call, so a second run over the same scratch directory meets
    // the files of the first as an earlier run's.
    Installation installation(scratch);
    if (const std::string err = installation.begin(); !err.empty()) return {"", common::Error(err)};
    auto result = GetParam().write(text, pathIn(installation), installation.transaction);
    // A failed write is rolled back and its own error returned. After a successful write a commit
    // error takes the result's place, with an empty path, so a caller never sees a path for a
    // record that was not committed.
    if (result.err) {
      installation.transaction.Restore({});
    } else if (auto err = installation.transaction.Commit({})) {
      return {"", std::move(err)};
    }
    return result;
  }
};

TEST_P(Record, HoldsExactlyItsTextWithMode0755) {
  testsupport::UmaskScope umask(022);
  // The texts cover an empty record, which must still exist as a file, spaces within a path, and a
  // final line break that must be neither added nor removed. A new scratch directory for each
  // keeps every write a first one.
  for (const std::string text : {"", "beta-1", "/Users/a b/Library/Application Support/Orvessa", "line\n"}) {
    ScratchDir scratch;
    const std::string path = pathIn(Installation(scratch));
    const auto [written, err] = run(scratch, text);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(written, path);
    EXPECT_EQ(ReadFile(path), text);
    EXPECT_EQ(Mode(path), 0755u);
    EXPECT_EQ(testsupport::ListTree(common::DirPath(path)), Lines{"f 0755 " + fsutils::LastElement(path)})
        << "nothing of the installer's own beside it";
  }
  ScratchDir scratch;
  // A new record's mode goes through the umask: 0755 without the bits of 027 is 0750, whereas 022
  // above takes nothing away.
  testsupport::UmaskScope narrower(027);
  EXPECT_FALSE(run(scratch, "x").err);
  EXPECT_EQ(Mode(pathIn(Installation(scratch))), 0750u);
}

TEST_P(Record, RewritesAnExistingRecordKeepingItsMode) {
  ScratchDir scratch;
  const std::string path = pathIn(Installation(scratch));
  // The earlier text is longer than the new one on purpose. Overwriting without shortening the
  // file would leave "newuch longer earlier text". Its mode 0600 differs from the 0755 of a new
  // record.
  WriteFile(path, "a much longer earlier text", 0600);
  const auto [written, err] = run(scratch, "new");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(Mode(path), 0600u);
}

TEST_P(Record, ReadOnlyRecordFailsWithTheWritersError) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "only root can write as the user nobody";
  ScratchDir scratch;
  const std::string path = pathIn(Installation(scratch));
  WriteFile(path, "earlier", 0444);
  // Comes after the record is written, so that the folder and the record are both there when the
  // scratch directory is handed over.
  openToNobody(scratch);
  const std::string outcome = testsupport::RunAsNobody([&] {
    const auto [written, err] = run(scratch, "new");
    // The brackets make an empty path visible in the outcome: "[]" means that no path came with
    // the error.
    return "[" + written + "] " + err.Text();
  });
  EXPECT_EQ(outcome, "[] Couldn't open file in write mode " + path + " (open " + path + ": Permission denied)");
  EXPECT_EQ(ReadFile(path), "earlier");
}

INSTANTIATE_TEST_SUITE_P(Writers, Record,
                         testing::Values(RecordCase{"BetaBranch", installer::SaveBetaBranchFile, false},
                                         RecordCase{"Launcherpath", installer::SaveLauncherFile, true}),
                         testsupport::CaseName());

struct ProbeCase {
  std::string name;
  // Lays out the scratch directory and returns what the record names.
  std::function<void(const ScratchDir& scratch, const std::string& record)> setUp;
  std::string expectedPath;   // "{S}" stands for the scratch directory
  std::string expectedError;  // "{R}" stands for the record's path
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

// An empty fixture; it carries the parameter alone, as each case lays out its own files.
class FindExistingInstallation : public testing::TestWithParam<ProbeCase> {};

TEST_P(FindExistingInstallation, HasFourOutcomes) {
  const ProbeCase& c = GetParam();
  ScratchDir scratch;
  const std::string record = scratch / "launcherpath";
  ::mkdir((scratch / "install").c_str(), 0755);
  // The "install" directory already exists at this point, so a case can name it in the record or
  // leave it unnamed.
  c.setUp(scratch, record);
  const auto [path, err] = installer::FindExistingInstallation(record);
  // The scratch path is known only at run time, so the table holds placeholders that are filled in
  // here. Path and error are both compared, as both empty means that no installation was found,
  // which is not a failure.
  EXPECT_EQ(path, testsupport::Expand(c.expectedPath, {{"{S}", scratch.path()}}));
  EXPECT_EQ(err.Text(), testsupport::Expand(c.expectedError, {{"{R}", record}}));
}

// A record that is missing, empty or names nothing that exists gives no path and no error.
// "install\n" falls in that group because the text is taken exactly, line break included. Opening
// a pipe for reading normally blocks until a writer comes, and /dev/zero never ends, so anything
// but a regular file has to be refused by its kind; a regular file of 5000 bytes is refused by the
// limit of 4096.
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
                  "{R} is not a regular file"},
        // Nothing at the record's place may keep the run waiting or reading.
        ProbeCase{"PipeInItsPlace",
                  [](const ScratchDir&, const std::string& record) { ::mkfifo(record.c_str(), 0644); }, "",
                  "{R} is not a regular file"},
        ProbeCase{"LinkToAnEndlessDevice",
                  [](const ScratchDir&, const std::string& record) { ::symlink("/dev/zero", record.c_str()); }, "",
                  "{R} is not a regular file"},
        ProbeCase{"LongerThanAnyPath",
                  [](const ScratchDir&, const std::string& record) { WriteFile(record, std::string(5000, 'x')); }, "",
                  "{R} is longer than 4096 bytes"}),
    testsupport::CaseName());

// A plain test beside the parameterised ones: GoogleTest registers those under
// "Records/FindExistingInstallation", so the two suites do not clash, and a filter for one does
// not select the other.
TEST(FindExistingInstallation, UnreadableRecordGivesTheReadError) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "only root can read as the user nobody";
  ScratchDir scratch;
  ::chmod(scratch.path().c_str(), 0755);
  const std::string record = scratch / "launcherpath";
  // The record names a directory that exists, so reading it would yield a path. Mode 0600 and
  // root's ownership stop the other user at the open, while the 0755 on the scratch directory lets
  // it get that far.
  WriteFile(record, scratch.path(), 0600);
  const std::string outcome = testsupport::RunAsNobody([&] {
    const auto [path, err] = installer::FindExistingInstallation(record);
    return "[" + path + "] " + err.Text();
  });
  EXPECT_EQ(outcome, "[] open " + record + ": Permission denied");
}

// The launcher's earlier directory is set aside, not removed; a directory the
// run may not move (another user's, whose ".." it may not change) fails the
// launcher's installation with the removal's text.
TEST(Install, ReportsAnEarlierTargetThatCannotBeSetAside) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "only root can give a folder to root and install as nobody";
  ScratchDir scratch;
  Installation installation(scratch);
  const std::string target = installation.directory + "/target";
  WriteFile(target + "/inner", "x");
  // The order matters: the tree goes to nobody first and the target back to root afterwards,
  // otherwise the target would not be another user's directory.
  openToNobody(scratch);
  ::lchown(target.c_str(), 0, 0);
  // An archive without entries is enough, as the installation is expected to stop at the earlier
  // target.
  const std::string image = testsupport::MakeZip({});
  const std::string outcome = testsupport::RunAsNobody([&] {
    if (const std::string err = installation.begin(); !err.empty()) return err;
    std::string lines;
    // Messages are collected in order, so the outcome shows that the removal was announced before
    // it failed.
    const auto [path, err] = installer::Install(testsupport::Bytes(image), target, installer::ExistingTarget::Remove,
                                                [&](const std::string& message) { lines += message + "\n"; },
                                                installation.transaction);
    installation.transaction.Restore({});
    return lines + "[" + path + "] " + err.Text();
  });
  EXPECT_EQ(outcome, "Removing directory " + target + "\n[] Error while removing directory " + target + " (rename " +
                         target + ": Permission denied)");
  // The earlier target is still at its place with its content after the failed installation and
  // the rollback.
  EXPECT_EQ(ReadFile(target + "/inner"), "x");
}

}  // namespace
