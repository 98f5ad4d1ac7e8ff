#pragma once

// What the kill and damage sweeps share: a workbench HOME at a fixed path with
// sentinels all around it and a store of the states the cases start from,
// the judgement of the state a run left, the choice of points to sweep, and
// the tally of the cases.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "expected_run.h"
#include "runs.h"
#include "testsupport/files.h"
#include "testsupport/installation.h"
#include "testsupport/process.h"
#include "testsupport/sentinels.h"
#include "testsupport/trace.h"

namespace faulttest {

using sequencetest::Invocation;
using sequencetest::Locations;
using sequencetest::Machine;
using sequencetest::Strings;

// FAULT_SWEEP=full sweeps every point; anything else (CI) a bounded sample.
bool FullSweep();

// A run under AddressSanitizer takes several times as long, the tests' own
// work too: CI samples fewer points there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
constexpr std::size_t Sample(std::size_t points, std::size_t sanitized) { return kSanitized ? sanitized : points; }

// The installation's model (testsupport/installation.h): its hidden names,
// its state, and what a run may change.
using testsupport::InstalledState;
using testsupport::kOwnHiddenPrefix;
using testsupport::OwnHiddenNames;
using testsupport::OwnHiddenPaths;

// Log texts that place a moment of a run on the tracer's count.
inline const std::string kLookingMark = "Looking for existing launcher";
inline const std::string kInstallingLauncherMark = "Installing launcher";
inline const std::string kInstallingBootstrapperMark = "Installing bootstrapper";
inline const std::string kLauncherfileSavedMark = "launcherfile saved in";
inline const std::string kCriticalMark = "[CRITICAL]";

// The installer variant with another launcher version, and its directory.
inline const std::string kEarlierVersion = "2023.12";
std::string EarlierVersionInstaller();
std::string LauncherDirOf(const Locations& at, const std::string& version);

// One HOME at a fixed path where every case of a sweep runs (a journal names
// absolute paths, so a killed state means something only where it was made),
// sentinels all around it, and a store of named states to start cases from,
// read-only once sealed: whatever a faulty run removes, the states survive.
// Every run on it runs as on `machine` (the system-control stand-in's value).
class Workbench {
 public:
  explicit Workbench(bool asNobody = false, Machine machine = Machine::X86_64);
  ~Workbench();

  const std::string& home() const { return home_; }
  const Locations& at() const { return at_; }
  bool asNobody() const { return asNobody_; }
  Machine machine() const { return machine_; }
  Invocation invocation(const std::string& executable = INSTALLER_EXE) const;

  // Keeps HOME as it is now under name.
  void Save(const std::string& name);
  // Makes the store read-only; nothing more can be saved.
  void Seal();
  // HOME as it was saved under name, the sentinels that a faulty run removed
  // planted again, and the snapshot that the case is judged against.
  void Load(const std::string& name);
  const testsupport::FileSystemState& before() const { return before_; }
  // What changed outside what a run may change since Load.
  Strings ChangesOutside() const;

  testsupport::ProcessResult Run(const std::string& executable = INSTALLER_EXE) const;
  testsupport::TracedRun RunTraced(const testsupport::TraceOptions& trace,
                                   const std::string& executable = INSTALLER_EXE) const;

 private:
  testsupport::ScratchDir scratch_;
  std::string home_;
  std::string store_;
  Locations at_;
  bool asNobody_;
  Machine machine_;
  testsupport::Sentinels sentinels_;
  std::unique_ptr<testsupport::ReadOnlyBind> sealed_;
  testsupport::FileSystemState before_;
};

// An earlier installation in HOME made by `run` (this build, or a variant of
// another version), changed so that putting it back can be told from
// installing anew: its launcher directory holds one more file, and its
// bootstrapper and licence are an older build's. Given to the user nobody
// when the run was that user's.
void InstallEarlier(const std::string& home, const Invocation& run, const std::string& launcherDir);
// The same on a workbench, by its HOME and as its runs go.
inline void InstallEarlier(const Workbench& bench, const std::string& executable, const std::string& launcherDir) {
  InstallEarlier(bench.home(), bench.invocation(executable), launcherDir);
}

// How a state differs from the one expected: "missing [...], not expected
// [...]", the first few lines of each quoted.
std::string Difference(const Strings& expected, const Strings& found);

// What is wrong with what a run left, against an uninterrupted run's state:
// its exit status, the log's last line, the installed state, the installer's
// own hidden names anywhere under HOME (when strict) and anything changed
// outside what a run may change. Empty when nothing is.
struct Expectation {
  Strings reference;  // InstalledState of an uninterrupted run
  OwnHiddenNames hidden = OwnHiddenNames::Kept;  // Dropped: a set-aside journal may stay
};
Strings Judge(const testsupport::ProcessResult& run, const Workbench& bench, const Expectation& expected);

// `count` points from first to last spread evenly, both ends included (all of
// them when there are no more).
std::vector<std::size_t> Spread(std::size_t first, std::size_t last, std::size_t count);
// Every point from first to last in a full sweep, else a sample of them spread.
std::vector<std::size_t> Points(std::size_t first, std::size_t last, std::size_t sample);

// The cases of one sweep and the failing ones: each failure's description is
// kept, the first few are reported, the numbers always printed.
class Tally {
 public:
  explicit Tally(std::string sweep) : sweep_(std::move(sweep)) {}
  void Add(const std::string& caseName, const Strings& problems);
  // One failure of the test if any case failed, with the first examples.
  void Report() const;

 private:
  std::string sweep_;
  std::size_t cases_ = 0;
  std::vector<std::string> failures_;
};

}  // namespace faulttest
