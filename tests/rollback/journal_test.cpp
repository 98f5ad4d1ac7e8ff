// The journal's own format: what is read back is exactly what was written,
// or a prefix of it; a record is acted on only when its names are those the
// installer makes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rollback/journal.h"
#include "testsupport/tables.h"

namespace {

using rollback::Parsed;
using rollback::Record;
using rollback::Root;
using rollback::Step;

constexpr std::uint64_t kNonce = 0x0123456789abcdefULL;

// What a reinstallation journals, the markers aside.
const std::vector<Record> kRecords = {
    {Step::SetAside, Root::Installation, "launcher-v2.2023.13", "aside-1", ""},
    {Step::Created, Root::Installation, ".patchinfo", "", ""},
    {Step::Replaced, Root::Installation, "bootstrapper", ".launcher-installer-new-0a1b2c3d",
     ".launcher-installer-old-4e5f6a7b"},
    {Step::Copied, Root::Installation, ".patchinfo/keys/public.pem", "copy-1", ""},
    {Step::Temporary, Root::Records, "launcherpath", ".launcher-installer-new-00000000-launcherpath", ""},
    rollback::Marker(Step::Committed),
};

std::string journalBytes() {
  std::string bytes = rollback::EncodeHeader({kNonce, 64769, 1234567, 501});
  for (const Record& record : kRecords) bytes += rollback::EncodeRecord(record, kNonce);
  return bytes;
}

bool sameRecord(const Record& a, const Record& b) {
  return a.step == b.step && a.root == b.root && a.path == b.path && a.name == b.name && a.kept == b.kept;
}

// Whether what was read is the header and a prefix of the records written.
testing::AssertionResult isPrefix(const Parsed& parsed) {
  if (parsed.records.size() > kRecords.size()) return testing::AssertionFailure() << "more records than written";
  if (!parsed.records.empty() && !parsed.header) return testing::AssertionFailure() << "records without a header";
  if (parsed.header && (parsed.header->nonce != kNonce || parsed.header->device != 64769 ||
                        parsed.header->inode != 1234567 || parsed.header->owner != 501)) {
    return testing::AssertionFailure() << "a header that was not written";
  }
  for (std::size_t i = 0; i < parsed.records.size(); ++i) {
    if (!sameRecord(parsed.records[i], kRecords[i])) return testing::AssertionFailure() << "record " << i << " altered";
  }
  return testing::AssertionSuccess();
}

TEST(Journal, ReadsBackWhatWasWritten) {
  const Parsed parsed = rollback::ParseJournal(journalBytes());
  ASSERT_TRUE(parsed.header);
  ASSERT_EQ(parsed.records.size(), kRecords.size());
  EXPECT_TRUE(isPrefix(parsed));
}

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
  std::mt19937 random(17);
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::vector<char> replacements = {'\0', static_cast<char>(random())};
    for (int bit = 0; bit < 8; ++bit) replacements.push_back(static_cast<char>(bytes[at] ^ (1 << bit)));
    for (const char replacement : replacements) {
      if (replacement == bytes[at]) continue;
      std::string damaged = bytes;
      damaged[at] = replacement;
      const Parsed parsed = rollback::ParseJournal(damaged);
      ASSERT_TRUE(isPrefix(parsed)) << "byte " << at << " set to " << int(replacement);
      EXPECT_LT(parsed.records.size(), kRecords.size()) << "byte " << at << " set to " << int(replacement);
    }
  }
}

TEST(Journal, RecordsOfAnotherJournalAreNotItsOwn) {
  // The nonce is in every record's checksum: records left by an older journal
  // (or copied from one) after this one's header end it.
  std::string bytes = rollback::EncodeHeader({kNonce, 1, 2, 3});
  bytes += rollback::EncodeRecord(kRecords[0], kNonce + 1);
  const Parsed parsed = rollback::ParseJournal(bytes);
  ASSERT_TRUE(parsed.header);
  EXPECT_TRUE(parsed.records.empty());
}

TEST(Journal, OnlyAHeaderOpensIt) {
  EXPECT_FALSE(rollback::ParseJournal(rollback::EncodeRecord(kRecords[0], 0)).header);
  EXPECT_FALSE(rollback::ParseJournal("launcher-installer journal 1\0N\0/home\0").header);
  EXPECT_FALSE(rollback::ParseJournal("").header);
}

struct CheckCase {
  std::string name;
  Record record;
  std::string error;  // empty: acted on
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckRecord : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckRecord, LetsThroughOnlyWhatTheInstallerWrites) {
  const CheckCase& c = GetParam();
  EXPECT_EQ(rollback::CheckRecord(c.record, "launcherpath").Text(), c.error);
}

Record created(std::string path, Root root = Root::Installation) { return {Step::Created, root, std::move(path), "", ""}; }

INSTANTIATE_TEST_SUITE_P(
    Records, CheckRecord,
    testing::Values(
        CheckCase{"PlainPath", created("launcher-v2.2023.13"), ""},
        CheckCase{"NestedPath", created(".patchinfo/keys"), ""},
        CheckCase{"EveryJournaledKind", kRecords[2], ""},
        CheckCase{"CopyInTheFolder", kRecords[3], ""},
        CheckCase{"TheRecord", kRecords[4], ""},
        CheckCase{"Marker", rollback::Marker(Step::Undone), ""},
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
                  {Step::Temporary, Root::Records, "launcherpath", ".launcher-installer-new-00000000-launcherpath-dev",
                   ""},
                  "the record names \".launcher-installer-new-00000000-launcherpath-dev\" and \"\", which this "
                  "installer does not make"},
        CheckCase{"NamesOnACreatedPath",
                  {Step::Created, Root::Installation, "a", "aside-1", ""},
                  "the record names \"aside-1\" and \"\", which this installer does not make"}),
    testsupport::CaseName());

}  // namespace
