// A payload member damaged inside the installer's own executable is met in
// the middle of an installation, now that each archive is extracted while its
// member is decoded: wherever the damage lies (the gzip header, the deflate
// stream's first bytes, anywhere through it, its last bytes, the trailer),
// the run must undo everything it did and end as a damaged payload, the
// earlier installation exactly as it was, and the next run of the sound
// installer must install as any other. The launcher an x86_64 or an arm64
// machine installs, the bootstrapper, and the x86_64 launcher that an arm64
// machine only checks beside the installation are each damaged in a copy of
// the built installer, over a fresh HOME, an earlier version's installation
// and this version's. The damage is one bit flipped, one byte inverted or a
// few bytes inverted in turn, at a few points per member in CI and at many in
// a full sweep.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sweep.h"
#include "testsupport/tables.h"
#include "testsupport/zlib_gunzip.h"

namespace {

using namespace faulttest;
using sequencetest::variant;
using testsupport::ProcessResult;
using testsupport::ReadFile;

// The members exactly as the build embeds them in the installer.
inline const std::string kMembers = PAYLOAD_MEMBERS_DIR;

// The member's layout as the build writes it: a header without optional
// fields, the deflate stream, the trailer (CRC-32 and length).
constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kTrailerSize = 8;
// The stream's first and last bytes, swept byte by byte in a full sweep:
// the block header and its code tables at the start, the last codes and the
// padding before the trailer at the end.
constexpr std::size_t kEdge = 64;
// Points spread through the rest of the stream.
constexpr std::size_t kFullThrough = 1000;
constexpr std::size_t kSampledThrough = Sample(2, 1);
// A sound run takes a tenth of a second: a run still going after this has
// hung, and fails its case rather than the whole sweep's time limit.
constexpr std::chrono::seconds kRunLimit{60};

inline const std::string kAssetError = "ERROR Error while retrieving assets from bundle ";
inline const std::string kPayloadCritical = "CRITICAL Installation failed. Getting assets file returned error";

// Earlier installations the damaged runs start from.
enum class Base {
  FreshHome,
  EarlierVersion,  // an earlier version's installation, changed
  ThisVersion,     // ...and over it this version's, changed: its launcher directory is set aside and put back
};

struct DamagedMemberCase {
  std::string name;
  std::string archive;  // its member is the archive's name with ".gz"
  Machine machine;
  Base base;
};

void PrintTo(const DamagedMemberCase& c, std::ostream* os) { *os << c.name; }

std::vector<DamagedMemberCase> damagedMemberCases() {
  struct Member {
    std::string name;
    std::string archive;
    Machine machine;
  };
  const std::vector<Member> members = {
      {"X86_64Launcher", "launcher-v2.zip", Machine::X86_64},
      {"Arm64LauncherOnArm64", "launcher-v2-arm64.zip", Machine::Arm64},
      {"Bootstrapper", "bootstrapper-v2.zip", Machine::X86_64},
      // Decoded while the x86_64 launcher is checked on a thread of its own.
      {"BootstrapperOnArm64", "bootstrapper-v2.zip", Machine::Arm64},
      // Not installed there, only checked beside the installation: the damage
      // is met once the rest is installed.
      {"X86_64LauncherCheckedOnArm64", "launcher-v2.zip", Machine::Arm64},
  };
  const std::vector<std::pair<std::string, Base>> bases = {
      {"OverAFreshHome", Base::FreshHome},
      {"OverAnEarlierVersion", Base::EarlierVersion},
      {"OverThisVersion", Base::ThisVersion},
  };
  std::vector<DamagedMemberCase> cases;
  for (const Member& member : members) {
    for (const auto& [baseName, base] : bases) {
      cases.push_back({member.name + "_" + baseName, member.archive, member.machine, base});
    }
  }
  return cases;
}

// Bytes of the member, each XORed with the mask: applied twice, undone.
struct Damage {
  std::string region;
  std::size_t offset;
  std::size_t length;
  std::uint8_t mask;
};

void apply(const Damage& damage, std::string& bytes, std::size_t memberAt) {
  for (std::size_t i = 0; i < damage.length; ++i) bytes[memberAt + damage.offset + i] ^= static_cast<char>(damage.mask);
}

std::string describe(const Damage& damage, std::size_t memberSize) {
  std::string text = "byte " + std::to_string(damage.offset) + " of " + std::to_string(memberSize) + " (" +
                     damage.region + ")";
  if (damage.length > 1) return text + " and the " + std::to_string(damage.length - 1) + " after it inverted";
  if (damage.mask == 0xff) return text + " inverted";
  int bit = 0;
  while ((1u << bit) != damage.mask) ++bit;
  return text + " with bit " + std::to_string(bit) + " flipped";
}

// The damages of a member of `size` bytes: points in each region, each
// damaged in one of three ways in turn (the bit its offset % 8 names flipped,
// the byte inverted, the byte and the three after it inverted); in a full
// sweep each byte of the header and the trailer in every way, each of its
// eight bits flipped in turn too, since each of them means something of its
// own (a flag, part of a checksum or a length).
std::vector<Damage> damagesOf(std::size_t size) {
  const std::size_t trailer = size - kTrailerSize;
  std::vector<Damage> damages;
  const auto way = [&damages, size](const std::string& region, std::size_t offset, std::size_t kind) {
    if (kind < 8) {
      damages.push_back({region, offset, 1, static_cast<std::uint8_t>(1u << kind)});
    } else if (kind == 8) {
      damages.push_back({region, offset, 1, 0xff});
    } else {
      damages.push_back({region, offset, std::min<std::size_t>(4, size - offset), 0xff});
    }
  };
  std::size_t turn = 0;
  const auto add = [&](const std::string& region, const std::vector<std::size_t>& offsets, bool everyWay = false) {
    for (const std::size_t offset : offsets) {
      if (everyWay) {
        for (std::size_t kind = 0; kind < 10; ++kind) way(region, offset, kind);
      } else {
        // The bit flipped follows the offset, the way the turn: the three
        // ways alternate however few points a region has.
        const std::size_t kind = turn++ % 3;
        way(region, offset, kind == 0 ? offset % 8 : 7 + kind);
      }
    }
  };
  add("gzip header", Points(0, kHeaderSize - 1, Sample(2, 1)), FullSweep());
  add("the stream's start", Points(kHeaderSize, kHeaderSize + kEdge - 1, 1));
  // Spread with both ends, which lie beside the edges, left out.
  const std::vector<std::size_t> through =
      Spread(kHeaderSize + kEdge, trailer - kEdge - 1, (FullSweep() ? kFullThrough : kSampledThrough) + 2);
  add("the stream", std::vector<std::size_t>(through.begin() + 1, through.end() - 1));
  add("the stream's end", Points(trailer - kEdge, trailer - 1, Sample(2, 1)));
  add("gzip trailer", Points(trailer, size - 1, 1), FullSweep());
  return damages;
}

// Whether the damage lies wholly in the header's fields that no decoder
// reads: its time, extra flags and system bytes, and the text flag.
bool inIgnoredHeaderFields(const Damage& damage) {
  if (damage.offset == 3) return damage.length == 1 && damage.mask == 0x01;
  return damage.offset >= 4 && damage.offset + damage.length <= kHeaderSize;
}

// Whether zlib reads the member as whole gzip members holding exactly the
// archive, checked by its own CRC-32s and lengths. A damage that passes lies
// where the format lets every decoder look away (the header's time, extra
// flags and system bytes, its text flag, the padding bits after the last
// block) or changes nothing that is decoded (a distance that reaches other,
// equal bytes): such a member is sound in all that counts, and the run must
// install from it exactly as from the sound one. Any other damage must end
// the run as a damaged payload.
bool decodesTo(std::string_view member, std::string_view archive) {
  const std::optional<std::string> decoded = testsupport::ZlibGunzip(member, archive.size());
  return decoded && *decoded == archive;
}

bool isUndoLine(const std::string& line) {
  static const std::regex undo("INFO (Cleaning|Restoring) .+ after error");
  return std::regex_match(line, undo);
}

// What is wrong with the lines a damaged run added to the log: they must end
// with the one asset error that names the damaged archive, the critical line
// of a payload that cannot be loaded, and then only the undo's lines.
// `reason` is set to what the asset error says of the member.
Strings logProblems(const Strings& lines, const std::string& archive, std::string& reason) {
  const auto critical =
      std::find_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("CRITICAL "); });
  if (critical == lines.end()) {
    return {"no critical line; the log ends with \"" + (lines.empty() ? std::string() : lines.back()) + "\""};
  }
  Strings problems;
  if (*critical != kPayloadCritical) problems.push_back("the critical line is \"" + *critical + "\"");
  auto first = critical;
  while (first != lines.begin() && std::prev(first)->starts_with(kAssetError)) --first;
  const std::string named = kAssetError + "Asset resources/" + archive + " can't read by error: Read \"resources/" +
                            archive + "\": ";
  if (std::distance(first, critical) != 1 || !first->starts_with(named)) {
    std::string errors;
    for (auto line = first; line != critical; ++line) errors += (errors.empty() ? "\"" : ", \"") + *line + "\"";
    problems.push_back("the asset errors before the critical line are [" + errors + "], not one naming resources/" +
                       archive);
  } else {
    reason = first->substr(named.size());
  }
  const auto other = std::find_if_not(std::next(critical), lines.end(), isUndoLine);
  if (other != lines.end()) problems.push_back("after the critical line: \"" + *other + "\"");
  return problems;
}

// The log's lines from line `from` on; none when there is no log.
Strings linesFrom(const Locations& at, std::size_t from) {
  if (!testsupport::PathExists(at.logFile)) return {};
  const Strings lines = sequencetest::logOf(at);
  return Strings(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end());
}

std::string firstLine(const std::string& text) { return "\"" + text.substr(0, text.find('\n')) + "\""; }

class DamagedMember : public testing::TestWithParam<DamagedMemberCase> {
 protected:
  void SetUp() override {
    const DamagedMemberCase& c = GetParam();
    bench.emplace(false, c.machine);
    image = ReadFile(INSTALLER_EXE);
    member = ReadFile(kMembers + "/" + c.archive + ".gz");
    archive = ReadFile(sequencetest::kPayloadDir + "/" + c.archive);
    ASSERT_TRUE(decodesTo(member, archive)) << "the member as built does not hold " << c.archive;
    ASSERT_GT(member.size(), kHeaderSize + 4 * kEdge + kTrailerSize);
    ASSERT_EQ(member[3], 0) << "the member's header has optional fields, which the regions do not allow for";
    memberAt = image.find(member);
    ASSERT_NE(memberAt, std::string::npos) << INSTALLER_EXE << " does not carry the member of " << c.archive;
    ASSERT_EQ(image.find(member, memberAt + 1), std::string::npos) << "the member is carried twice";

    if (c.base == Base::EarlierVersion) {
      InstallEarlier(*bench, EarlierVersionInstaller(), LauncherDirOf(bench->at(), kEarlierVersion));
    } else if (c.base == Base::ThisVersion) {
      ASSERT_EQ(bench->Run(EarlierVersionInstaller()).exitStatus, 0);
      InstallEarlier(*bench, INSTALLER_EXE, bench->at().launcherDir);
    }
    ASSERT_FALSE(HasFailure());
    bench->Save("base");
    const ProcessResult sound = bench->Run();
    ASSERT_EQ(sound.exitStatus, 0) << sound.err;
    expected.reference = InstalledState(bench->at());

    // A failed run puts back what it replaced and removes what it made, its
    // own hidden files included, all but the installation directory: the
    // lock is taken in it before anything is installed, and it stays, empty,
    // where there was none. A run that fails at a bad entry shows it. A
    // damaged payload leaves the base exactly as it was, as if the damage had
    // been found before anything was touched: where there was no
    // installation directory, there is none after it either.
    bench->Load("base");
    untouched = InstalledState(bench->at());
    afterFailure = untouched;
    std::erase(afterFailure, "no installation directory");
    const ProcessResult failing = bench->Run(variant("payload-bad-entries"));
    ASSERT_EQ(failing.exitStatus, 0);
    ASSERT_EQ(failing.err, sequencetest::kBoxFailed);
    ASSERT_EQ(InstalledState(bench->at()), afterFailure) << "what a failing run leaves";
    ASSERT_EQ(OwnHiddenPaths(bench->home()), Strings{}) << "what a failing run leaves";
    bench->Seal();
  }

  // The installer with the damage, in the scratch folder.
  void writeDamaged(const Damage& damage) {
    apply(damage, image, memberAt);
    ::unlink(damaged.c_str());
    testsupport::WriteFile(damaged, image, 0755);
    apply(damage, image, memberAt);
  }

  ProcessResult runDamaged() const {
    testsupport::RunOptions options = sequencetest::optionsFor(bench->home(), bench->invocation(damaged));
    options.timeout = kRunLimit;
    return testsupport::RunProcess(damaged, options);
  }

  // What is wrong with a run that met the damage; `reason` is set to what it
  // said of the member.
  Strings problemsOfADamagedRun(const ProcessResult& run, std::size_t linesBefore, std::string& reason) const {
    Strings problems;
    if (run.timedOut) problems.push_back("still running after " + std::to_string(kRunLimit.count()) + " s, killed");
    if (run.exitStatus != 1) problems.push_back("exit status " + std::to_string(run.exitStatus));
    if (run.err != sequencetest::kBoxCorrupted) problems.push_back("standard error " + firstLine(run.err));
    if (!run.out.empty()) problems.push_back("standard output " + firstLine(run.out));
    for (std::string& problem : logProblems(linesFrom(bench->at(), linesBefore), GetParam().archive, reason)) {
      problems.push_back("log: " + std::move(problem));
    }
    if (const Strings state = InstalledState(bench->at()); state != untouched) {
      problems.push_back("the installation is not as before the run: " + Difference(untouched, state));
    }
    if (const Strings left = OwnHiddenPaths(bench->home()); !left.empty()) {
      problems.push_back("left behind: " + left.front() + (left.size() > 1 ? " and more" : ""));
    }
    if (const Strings changes = bench->ChangesOutside(); !changes.empty()) {
      problems.push_back("outside what a run may change: " + changes.front());
    }
    return problems;
  }

  std::optional<Workbench> bench;
  testsupport::ScratchDir scratch;
  std::string damaged = scratch / "launcher-installer";
  std::string image;    // the installer as built
  std::string member;   // its member of the archive
  std::string archive;  // the archive the member holds
  std::size_t memberAt = 0;
  Expectation expected;  // what a sound run makes of the base
  Strings untouched;     // the base, as a damaged payload leaves it
  Strings afterFailure;  // what any other failed run leaves of it
};

TEST_P(DamagedMember, TheRunUndoesWhatItDidAndEndsAsADamagedPayloadThenASoundRunInstalls) {
  Tally tally("damaged member, " + GetParam().name);
  std::map<std::string, std::size_t> reasons;  // what the asset error said, numbers left out
  std::size_t ignoredByEveryDecoder = 0;
  Strings harmless;  // elsewhere
  for (const Damage& damage : damagesOf(member.size())) {
    // Written before the base is loaded, whose snapshot of the whole
    // sandbox every run is judged against.
    writeDamaged(damage);
    bench->Load("base");
    std::string damagedMember = member;
    apply(damage, damagedMember, 0);
    const bool sound = decodesTo(damagedMember, archive);

    const std::size_t linesBefore = linesFrom(bench->at(), 0).size();
    const ProcessResult run = runDamaged();
    Strings problems;
    std::string reason;
    if (sound) {
      if (inIgnoredHeaderFields(damage)) {
        ++ignoredByEveryDecoder;
      } else {
        harmless.push_back(describe(damage, member.size()));
      }
      problems = Judge(run, *bench, expected);
      if (!run.err.empty()) problems.push_back("standard error " + firstLine(run.err));
    } else {
      problems = problemsOfADamagedRun(run, linesBefore, reason);
      if (!reason.empty()) ++reasons[std::regex_replace(reason, std::regex("(^|[^-0-9])[0-9]+"), "$1N")];
    }
    for (const std::string& problem : Judge(bench->Run(), *bench, expected)) {
      problems.push_back("the next run of the sound installer: " + problem);
    }
    tally.Add(describe(damage, member.size()) + (sound ? ", which zlib reads as the sound member" : "") +
                  (reason.empty() ? "" : ", \"" + reason + "\""),
              problems);
  }
  // What the damages did: how many were read as sound, and where, and what
  // the member's error said of the others.
  std::string said;
  for (const std::string& where : harmless) said += ", " + where;
  for (const auto& [reason, count] : reasons) said += "; " + std::to_string(count) + " \"" + reason + "\"";
  std::printf("[ SWEEP    ] damaged member, %s: %zu harmless in the header's ignored fields, %zu elsewhere%s\n",
              GetParam().name.c_str(), ignoredByEveryDecoder, harmless.size(), said.c_str());
  tally.Report();
}

INSTANTIATE_TEST_SUITE_P(Members, DamagedMember, testing::ValuesIn(damagedMemberCases()), testsupport::CaseName());

}  // namespace
