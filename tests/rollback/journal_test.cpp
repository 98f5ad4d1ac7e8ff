// The journal's own format: what is read back is exactly what was written,
// or a prefix of it, and the reader says whether damage follows; a closing
// mark is written where the readable journal ends; a record is acted on only
// when its names are those the installer makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "fsutils/descriptors.h"
#include "rollback/journal.h"
#include "testsupport/files.h"
#include "testsupport/tables.h"

namespace {

using rollback::Parsed;
using rollback::Record;
using rollback::Root;
using rollback::Step;

// Shared by the header and the records of journalBytes. A record encoded with another value, such
// as kNonce + 1, is not read back.
constexpr std::uint64_t kNonce = 0x0123456789abcdefULL;

// What a reinstallation journals, the markers aside.
const std::vector<Record> kRecords = {
    {Step::SetAside, Root::Installation, "launcher-v2.2023.13", "aside-1", ""},
    {Step::Created, Root::Installation, ".patchinfo", "", ""},
    {Step::Replaced, Root::Installation, "bootstrapper", ".launcher-installer-new-0a1b2c3d",
     ".launcher-installer-old-4e5f6a7b", 0100700, 582000},
    {Step::Copied, Root::Installation, ".patchinfo/keys/public.pem", "copy-1", "", 0, 451},
    {Step::Replaced, Root::Records, "launcherpath", ".launcher-installer-new-00000000-launcherpath", ""},
    rollback::Marker(Step::Committed),
};

// The header's identity 0x5eed and owner 501 are repeated in isPrefix, and the tests that measure
// the header encode the same values. Change them together.
std::string journalBytes() {
  std::string bytes = rollback::EncodeHeader({kNonce, 0x5eed, 501});
  for (const Record& record : kRecords) bytes += rollback::EncodeRecord(record, kNonce);
  return bytes;
}

// Compares the seven fields that the entries of kRecords fill in, so a reader that garbles just a
// mode or a size is noticed as well.
bool sameRecord(const Record& a, const Record& b) {
  return a.step == b.step && a.root == b.root && a.path == b.path && a.name == b.name && a.kept == b.kept &&
         a.mode == b.mode && a.size == b.size;
}

// Whether what was read is the header and a prefix of the records written.
testing::AssertionResult isPrefix(const Parsed& parsed) {
  // This comes first because the loop below indexes kRecords by the position of each parsed
  // record.
  if (parsed.records.size() > kRecords.size()) return testing::AssertionFailure() << "more records than written";
  if (!parsed.records.empty() && !parsed.header) return testing::AssertionFailure() << "records without a header";
  // A missing header is accepted as long as no records came with it, which is what a journal cut
  // inside its header gives. A header that is present must match in all three values.
  if (parsed.header &&
      (parsed.header->nonce != kNonce || parsed.header->identity != 0x5eed || parsed.header->owner != 501)) {
    return testing::AssertionFailure() << "a header that was not written";
  }
  for (std::size_t i = 0; i < parsed.records.size(); ++i) {
    if (!sameRecord(parsed.records[i], kRecords[i])) return testing::AssertionFailure() << "record " << i << " altered";
  }
  return testing::AssertionSuccess();
}

// The count is asserted separately because isPrefix would also pass for a shorter journal. That
// accepted equals the whole size shows that no byte was left over.
TEST(Journal, ReadsBackWhatWasWritten) {
  const std::string bytes = journalBytes();
  const Parsed parsed = rollback::ParseJournal(bytes);
  ASSERT_TRUE(parsed.header);
  ASSERT_EQ(parsed.records.size(), kRecords.size());
  EXPECT_TRUE(isPrefix(parsed));
  EXPECT_EQ(parsed.accepted, bytes.size());
  EXPECT_FALSE(parsed.damageFollows);
}

// The reader tells the torn end of the last write (a record cut short, or
// one whose checksum fails and that reaches the end of the file) from damage
// with more bytes after it: only the first is a clean end.
TEST(Journal, TellsATornEndFromDamageFollowedByMoreBytes) {
  const std::string bytes = journalBytes();
  // The offsets are measured by encoding the same header and first record again, so the cases
  // below do not depend on the sizes of the format.
  const std::size_t headerSize = rollback::EncodeHeader({kNonce, 0x5eed, 501}).size();
  const std::size_t firstRecordEnd = headerSize + rollback::EncodeRecord(kRecords[0], kNonce).size();
  struct Case {
    std::string name;
    std::string bytes;
    std::size_t accepted;
    bool damageFollows;
  };
  std::string lastGarbled = bytes;
  // Flips a bit in the very last byte of the file. The last record then fails its checksum and
  // nothing follows it, so it counts as a torn write.
  lastGarbled[bytes.size() - 1] ^= 1;
  std::string middleGarbled = bytes;
  // Ten bytes into the second record. Four more records follow it, so the same kind of damage is
  // reported here instead of being taken for a torn end.
  middleGarbled[firstRecordEnd + 10] ^= 1;
  std::string lengthPastTheEnd = bytes;  // the first record's length, as if it were the last and torn
  // The altered length is still one the reader takes as possible, but it runs past the end of the
  // file. That cannot be told from a record cut short, so the expected answer is a clean end at
  // headerSize, although whole records stand behind it.
  lengthPastTheEnd[headerSize + 5] ^= 0x10;
  std::string lengthGarbled = bytes;  // longer than any record
  lengthGarbled[headerSize + 7] ^= 0x40;
  // Where the committing mark begins. Both cutting and garbling that mark must bring accepted back
  // to this point, leaving the five records before it.
  const std::size_t lastStart = bytes.size() - rollback::EncodeRecord(kRecords.back(), kNonce).size();
  for (const Case& c : {Case{"whole", bytes, bytes.size(), false},
                        Case{"cut inside the last record", bytes.substr(0, bytes.size() - 1), lastStart, false},
                        Case{"cut inside a record's length", bytes.substr(0, firstRecordEnd + 5), firstRecordEnd, false},
                        Case{"last record garbled", lastGarbled, lastStart, false},
                        Case{"a middle record garbled", middleGarbled, firstRecordEnd, true},
                        Case{"a length reaching past the end", lengthPastTheEnd, headerSize, false},
                        Case{"a length no record has", lengthGarbled, headerSize, true},
                        Case{"bytes after the end", bytes + std::string(40, '\x5a'), bytes.size(), true}}) {
    const Parsed parsed = rollback::ParseJournal(c.bytes);
    EXPECT_EQ(parsed.accepted, c.accepted) << c.name;
    EXPECT_EQ(parsed.damageFollows, c.damageFollows) << c.name;
  }
}

// The loop runs from the empty journal to the whole one, both included. The number of records may
// not drop as the cut moves on, and the check after the loop makes sure that all six are reached,
// so a reader that returns nothing cannot pass.
TEST(Journal, EveryCutEndsItAtTheLastWholeRecord) {
  const std::string bytes = journalBytes();
  std::size_t previous = 0;
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    const Parsed parsed = rollback::ParseJournal(std::string_view(bytes).substr(0, length));
    ASSERT_TRUE(isPrefix(parsed)) << "cut at " << length;
    EXPECT_GE(parsed.records.size(), previous) << "cut at " << length;
    previous = parsed.records.size();
  }
  EXPECT_EQ(previous, kRecords.size());
}

// A damaged byte, wherever it is, ends the journal before the record that
// holds it: a path cut short by a NUL, or a version changed by a flipped bit,
// is never read as a path to act on.
TEST(Journal, NoDamagedByteIsEverReadAsARecord) {
  const std::string bytes = journalBytes();
  // The fixed seed gives the same random replacements in every run, so a failure can be repeated.
  std::mt19937 random(17);
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    // Ten candidates for each position: a NUL, one random byte and the eight single-bit flips.
    std::vector<char> replacements = {'\0', static_cast<char>(random())};
    for (int bit = 0; bit < 8; ++bit) replacements.push_back(static_cast<char>(bytes[at] ^ (1 << bit)));
    for (const char replacement : replacements) {
      // The NUL or the random byte may equal the byte already there. Such a journal is undamaged
      // and would give all six records, failing the check below.
      if (replacement == bytes[at]) continue;
      std::string damaged = bytes;
      damaged[at] = replacement;
      const Parsed parsed = rollback::ParseJournal(damaged);
      ASSERT_TRUE(isPrefix(parsed)) << "byte " << at << " set to " << int(replacement);
      // isPrefix alone would let a damaged journal through if all its records still matched. At
      // least one must be missing: damage in the final mark leaves five at most, damage in the
      // header may leave none.
      EXPECT_LT(parsed.records.size(), kRecords.size()) << "byte " << at << " set to " << int(replacement);
    }
  }
}

TEST(Journal, RecordsOfAnotherJournalAreNotItsOwn) {
  // The nonce is in every record's checksum: records left by an older journal
  // (or copied from one) after this one's header end it.
  std::string bytes = rollback::EncodeHeader({kNonce, 1, 3});
  // The record itself is well formed and differs from an acceptable one just in the nonce it was
  // encoded with. The header is asserted to be read, so the empty list comes from the record being
  // refused.
  bytes += rollback::EncodeRecord(kRecords[0], kNonce + 1);
  const Parsed parsed = rollback::ParseJournal(bytes);
  ASSERT_TRUE(parsed.header);
  EXPECT_TRUE(parsed.records.empty());
}

// A closing mark is appended where the readable journal ends, whatever
// follows it: appended after a torn record it would never be read back.
TEST(JournalWriter, ReopenedCutsWhatFollowsTheReadableJournalAndAFailedAppendIsCutToo) {
  testsupport::ScratchDir scratch;
  const std::string path = scratch / "journal";
  const std::string bytes = journalBytes();
  // Drops the last three bytes and adds four others, so the file ends up one byte longer than the
  // original and its committing mark is spoilt. Five records stay readable, and before.accepted
  // points to the end of the fifth.
  testsupport::WriteFile(path, bytes.substr(0, bytes.size() - 3) + "torn", 0600);
  const rollback::Parsed before = rollback::ParseJournal(testsupport::ReadFile(path));
  const fsutils::Fd folder(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY));
  auto [writer, err] = rollback::JournalWriter::Reopen(folder.Get(), path, kNonce, before.accepted);
  ASSERT_FALSE(err) << err.Text();
  // Append returns an error, so false means success. The mark has to land at before.accepted to be
  // read back.
  ASSERT_FALSE(writer.Append({rollback::Marker(Step::Done)}));
  const Parsed after = rollback::ParseJournal(testsupport::ReadFile(path));
  // Five records and the new mark. The spoilt committing mark is gone, and the state comes out as
  // done.
  ASSERT_EQ(after.records.size(), before.records.size() + 1);
  EXPECT_EQ(after.records.back().step, Step::Done);
  EXPECT_EQ(rollback::StateOf(after.records), rollback::State::Done);
  EXPECT_FALSE(after.damageFollows);
}

// Both files are refused for what they are on disk, not for their content: the first is a pipe,
// the second has two hard links.
TEST(JournalWriter, NeverReopensWhatIsNotAJournalItWrote) {
  testsupport::ScratchDir scratch;
  const fsutils::Fd folder(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY));
  // The pipe has no reader. A blocking open for writing would hang the test here, while a
  // non-blocking one fails at once with ENXIO, whose text is expected below.
  ASSERT_EQ(::mkfifo((scratch / "journal").c_str(), 0600), 0);
  EXPECT_EQ(rollback::JournalWriter::Reopen(folder.Get(), scratch / "journal", kNonce, 0).err.Text(),
            "open " + scratch / "journal" + ": No such device or address")
      << "a pipe is never waited on";
  // link fails when its target name exists, so the pipe has to go first.
  ASSERT_EQ(::unlink((scratch / "journal").c_str()), 0);
  testsupport::WriteFile(scratch / "outside", journalBytes(), 0600);
  ASSERT_EQ(::link((scratch / "outside").c_str(), (scratch / "journal").c_str()), 0);
  EXPECT_EQ(rollback::JournalWriter::Reopen(folder.Get(), scratch / "journal", kNonce, 0).err.Text(),
            scratch / "journal" + " is not a journal this installer writes")
      << "a hard link may lie outside";
  // The file holds a valid journal, and the accepted length passed was 0, so a cut made before the
  // refusal would have emptied it.
  EXPECT_EQ(testsupport::ReadFile(scratch / "outside"), journalBytes());
}

// A record standing where the header belongs is not taken for one, and empty input simply gives no
// header.
TEST(Journal, OnlyAHeaderOpensIt) {
  EXPECT_FALSE(rollback::ParseJournal(rollback::EncodeRecord(kRecords[0], 0)).header);
  EXPECT_FALSE(rollback::ParseJournal("launcher-installer journal 1\0N\0/home\0").header);
  EXPECT_FALSE(rollback::ParseJournal("").header);
}

// The header says its format's version: a journal of the formats before this
// one is read as ever (with no device and inode of the directory, which they
// did not record), one of a later format is told apart from damage, and none
// of its records is read.
TEST(Journal, ItsFormatVersionTellsALaterFormatFromDamage) {
  const rollback::Header header{kNonce, 0x5eed, 501, 0x803, 0x1234567890};
  for (const std::uint32_t format : {3u, 4u, rollback::kJournalFormat}) {
    SCOPED_TRACE("format " + std::to_string(format));
    const rollback::Parsed parsed =
        rollback::ParseJournal(rollback::EncodeHeader(header, format) + rollback::EncodeRecord(kRecords[0], kNonce));
    ASSERT_TRUE(parsed.header);
    EXPECT_EQ(parsed.header->identity, 0x5eedu);
    EXPECT_EQ(parsed.header->owner, 501u);
    const bool namesTheDirectory = format == rollback::kJournalFormat;
    EXPECT_EQ(parsed.header->device, namesTheDirectory ? 0x803u : 0u);
    EXPECT_EQ(parsed.header->inode, namesTheDirectory ? 0x1234567890u : 0u);
    EXPECT_EQ(parsed.records.size(), 1u);
    EXPECT_EQ(parsed.newerFormat, 0u);
  }
  const rollback::Parsed later = rollback::ParseJournal(rollback::EncodeHeader(header, rollback::kJournalFormat + 1) +
                                                        rollback::EncodeRecord(kRecords[0], kNonce));
  EXPECT_FALSE(later.header);
  EXPECT_TRUE(later.records.empty());
  EXPECT_EQ(later.newerFormat, rollback::kJournalFormat + 1);
  std::string damaged = rollback::EncodeHeader(header);
  damaged[12] ^= 0x04;
  EXPECT_EQ(rollback::ParseJournal(damaged).newerFormat, 0u);
}

// The error is compared word for word, so a change to a message of CheckRecord has to be made in
// the table too.
struct CheckCase {
  std::string name;
  Record record;
  std::string error;  // empty: acted on
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes. It must stay in the namespace of CheckCase.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckRecord : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckRecord, LetsThroughOnlyWhatTheInstallerWrites) {
  const CheckCase& c = GetParam();
  EXPECT_EQ(rollback::CheckRecord(c.record, rollback::OneRecord("/records/launcherpath", S_IFREG | 0755)).Text(), c.error);
}

// Leaves both names empty, as a created path requires, so that in the cases built with it the path
// or the root alone decides the outcome.
Record created(std::string path, Root root = Root::Installation) { return {Step::Created, root, std::move(path), "", ""}; }

// The first six cases pass and the rest are refused. Three of them pick kRecords by index, so
// reordering that list changes what they test. The Nul case gives its length, 7 + 1 + 1 = 9,
// because a plain literal would end at the NUL and leave the valid path "Library".
INSTANTIATE_TEST_SUITE_P(
    Records, CheckRecord,
    testing::Values(
        CheckCase{"PlainPath", created("launcher-v2.2023.13"), ""},
        CheckCase{"NestedPath", created(".patchinfo/keys"), ""},
        CheckCase{"EveryJournaledKind", kRecords[2], ""},
        CheckCase{"CopyInTheFolder", kRecords[3], ""},
        CheckCase{"TheRecord", kRecords[4], ""},
        CheckCase{"Marker", rollback::Marker(Step::Done), ""},
        CheckCase{"Absolute", created("/etc"), "the path \"/etc\" is not a clean relative path"},
        CheckCase{"DotDot", created("../.."), "the path \"../..\" is not a clean relative path"},
        CheckCase{"DotDotInside", created("a/../../b"), "the path \"a/../../b\" is not a clean relative path"},
        CheckCase{"Empty", created(""), "the path \"\" is not a clean relative path"},
        CheckCase{"Dot", created("."), "the path \".\" is not a clean relative path"},
        CheckCase{"EmptyElement", created("a//b"), "the path \"a//b\" is not a clean relative path"},
        CheckCase{"TrailingSlash", created("a/"), "the path \"a/\" is not a clean relative path"},
        CheckCase{"Nul", created(std::string("Library\0x", 9)), "the path \"Library\\x00x\" is not a clean relative path"},
        CheckCase{"ReservedName", created(".launcher-installer-rollback-00000000"),
                  "the path \".launcher-installer-rollback-00000000\" holds a name reserved for the installer"},
        CheckCase{"ReservedNameInAnotherCase", created("a/.Launcher-Installer-lock"),
                  "the path \"a/.Launcher-Installer-lock\" holds a name reserved for the installer"},
        CheckCase{"OtherFileInTheRecordsFolder", created("launcherpath-dev", Root::Records),
                  "the path \"launcherpath-dev\" is not the launcherpath record"},
        CheckCase{"AsideNameOutsideTheFolder",
                  {Step::SetAside, Root::Installation, "launcher", "../../x", ""},
                  "the record names \"../../x\" and \"\", which this installer does not make"},
        CheckCase{"RecordSetAside",
                  {Step::SetAside, Root::Records, "launcherpath", "aside-1", ""},
                  "the record names \"aside-1\" and \"\", which this installer does not make"},
        CheckCase{"KeptNameWithASlash",
                  {Step::Replaced, Root::Installation, "bootstrapper", ".launcher-installer-new-0a1b2c3d",
                   ".launcher-installer-old-4e5f/a7b"},
                  "the record names \".launcher-installer-new-0a1b2c3d\" and \".launcher-installer-old-4e5f/a7b\", "
                  "which this installer does not make"},
        CheckCase{"TemporaryOfAnotherRecord",
                  {Step::Replaced, Root::Records, "launcherpath", ".launcher-installer-new-00000000-launcherpath-dev",
                   ""},
                  "the record names \".launcher-installer-new-00000000-launcherpath-dev\" and \"\", which this "
                  "installer does not make"},
        CheckCase{"NamesOnACreatedPath",
                  {Step::Created, Root::Installation, "a", "aside-1", ""},
                  "the record names \"aside-1\" and \"\", which this installer does not make"}),
    testsupport::CaseName());

}  // namespace
