#pragma once

// What the whole-process tests of the installation sequence share: running the
// installer (and its variants) with a scratch HOME, and the log lines, trees
// and errors a run is expected to produce.
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <regex>
#include <string>
#include <vector>

#include "expected_run.h"
#include "testsupport/files.h"
#include "testsupport/process.h"

namespace sequencetest {

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::ReadFile;
using Strings = std::vector<std::string>;

inline const std::string kPayloadDir = PAYLOAD_DIR;
inline const std::string kFixturePayloads = FIXTURE_PAYLOADS_DIR;

inline const std::string kBoxCorrupted =
    "Launcher Installer Error: Installation file is corrupted. Please contact Your provider\n";
inline const std::string kBoxFailed = "Launcher Installer Error: Installation of launcher failed.\n";
inline const std::string kNoDialog =
    "ERROR Couldn't display error dialog: no window could be shown: the error box needs the macOS window server";
inline const std::string kLooking = "INFO Looking for existing launcher";

// What a run that waits for another says on standard error, once: the
// installation directory and who holds it.
inline std::string WaitingNotice(const std::string& installDir, const std::string& holder) {
  return "Waiting for another installation in " + installDir + " to finish (held by " + holder + ")\n";
}

// Of two runs at once, at most one waits, and says so once: naming the
// other (its process number read as P), or, when the other had not named
// itself yet within a second of a busy machine, saying it cannot.
inline bool AtMostOneWaited(const std::string& firstErr, const std::string& secondErr, const std::string& installDir) {
  const std::regex process("held by process [0-9]+ on host [^)]*\\)");
  const std::string both = std::regex_replace(firstErr + secondErr, process, "held by P)");
  return both.empty() || both == WaitingNotice(installDir, "P") ||
         both == WaitingNotice(installDir, "an installer that cannot be identified");
}

inline std::string variant(const std::string& name) {
  return std::string(INSTALLER_VARIANTS_DIR) + "/" + name + "/launcher-installer";
}

enum class Machine { X86_64, Arm64 };

inline std::string architectureOf(Machine machine) { return machine == Machine::Arm64 ? "arm64" : "amd64"; }

inline const std::vector<ArchiveEntry>& bootstrapperArchive() { return ReadArchive(kPayloadDir + "/bootstrapper-v2.zip"); }

inline const std::vector<ArchiveEntry>& launcherArchive(Machine machine) {
  return ReadArchive(kPayloadDir + (machine == Machine::Arm64 ? "/launcher-v2-arm64.zip" : "/launcher-v2.zip"));
}

struct Invocation {
  std::string executable = INSTALLER_EXE;
  Machine machine = Machine::X86_64;
  mode_t umask = 022;
  bool asNobody = false;
};

// The environment holds HOME and, for an arm64 machine, the system-control
// stand-in's value 1 as four little-endian bytes; nothing else.
inline testsupport::RunOptions optionsFor(const std::string& home, const Invocation& run = {}) {
  testsupport::RunOptions options;
  options.env = {{"HOME", home}};
  if (run.machine == Machine::Arm64) options.env["INSTALLER_SYSCTL_PROC_TRANSLATED"] = "01000000";
  options.umask = run.umask;
  options.asNobody = run.asNobody;
  // A run that would wait for ever (on a pipe, a lock) fails its case.
  options.timeout = std::chrono::minutes(5);
  return options;
}

inline ProcessResult runInstaller(const std::string& home, const Invocation& run = {}) {
  return testsupport::RunProcess(run.executable, optionsFor(home, run));
}

inline Strings logOf(const Locations& at) { return LogLines(ReadFile(at.logFile)); }

inline Strings concat(std::initializer_list<Strings> parts) {
  Strings lines;
  for (const Strings& part : parts) lines.insert(lines.end(), part.begin(), part.end());
  return lines;
}

// The lines from the first CRITICAL one on.
inline Strings fromCritical(const Strings& lines) {
  const auto critical =
      std::find_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("CRITICAL "); });
  return Strings(critical, lines.end());
}

// Rows 1 to 4 of a run's log.
inline Strings untilAssets(Machine machine) {
  return {"INFO Operating system info. os: darwin, arch: " + architectureOf(machine),
          "INFO Installation of launcher v. 2023.13 started", "INFO Getting launcher specific paths",
          "INFO Getting assets"};
}

inline Strings launcherSteps(const Locations& at, Machine machine, bool removesEarlier = false) {
  Strings lines = {"INFO Installing launcher"};
  if (removesEarlier) lines.push_back("INFO Removing directory " + at.launcherDir);
  return concat({lines,
                 ProgressLines(launcherArchive(machine), at.launcherDir),
                 {"INFO Launcher installed in " + at.launcherDir}});
}

inline Strings bootstrapperSteps(const Locations& at) {
  return concat({{"INFO Installing bootstrapper"},
                 ProgressLines(bootstrapperArchive(), at.installDir),
                 {"INFO Bootstrapper installed in " + at.installDir}});
}

inline Strings recordSteps(const Locations& at, const std::string& betaBranch = "none") {
  Strings lines;
  if (betaBranch != "none") lines.push_back("INFO beta_branch file saved in " + at.betaBranchRecord + " ");
  lines.push_back("INFO launcherfile saved in " + at.launcherpathRecord + " ");
  lines.push_back("INFO Installation finished");
  return lines;
}

// The box's ERROR, the CRITICAL line, one clean-up line per listed path, then
// one line per path whose earlier content is put back: `restored` lists them
// in the order the run replaced them, and they are put back newest first.
inline Strings failureSteps(const std::string& critical, const Strings& cleaned, const Strings& restored = {}) {
  Strings lines = {kNoDialog, "CRITICAL " + critical};
  for (const std::string& path : cleaned) lines.push_back("INFO Cleaning " + path + " after error");
  for (auto path = restored.rbegin(); path != restored.rend(); ++path) {
    lines.push_back("INFO Restoring " + *path + " after error");
  }
  return lines;
}

// What "Library/Application Support" holds after a finished installation.
inline Tree installedTree(const Locations& at, Machine machine, mode_t umask, const std::string& betaBranch = "none") {
  const std::string launcherDir = "Orvessa/" + fs::path(at.launcherDir).filename().string();
  Tree tree;
  AddDirectory(tree, "Orvessa", 0755 & ~umask);
  AddDirectory(tree, launcherDir, 0755 & ~umask);
  AddExtracted(tree, launcherArchive(machine), launcherDir, umask);
  AddExtracted(tree, bootstrapperArchive(), "Orvessa", umask);
  if (betaBranch != "none") AddFile(tree, "Orvessa/beta_branch", 0755 & ~umask);
  return tree;
}

inline std::string applicationSupport(const std::string& home) { return home + "/Library/Application Support"; }

// All that a run that installs nothing leaves under HOME.
inline const Strings kLogOnly = {"Library",
                          "Library/Preferences",
                          "Library/Preferences/Orvessa",
                          "Library/Preferences/Orvessa/launcher-v2",
                          "Library/Preferences/Orvessa/launcher-v2/logs",
                          "Library/Preferences/Orvessa/launcher-v2/logs/launcher-installer.log"};

inline std::string openError(const std::string& path, const std::string& reason) {
  return "Couldn't open file in write mode " + path + " (open " + path + ": " + reason + ")";
}

// The entry of a bad-entries fixture archive whose recorded CRC-32 was changed.
struct BadEntry {
  std::size_t index;
  std::string name;
  std::uint32_t dataCrc;
  std::uint32_t recordedCrc;
};

inline BadEntry badEntryOf(const std::string& archiveName) {
  const std::vector<ArchiveEntry>& good = ReadArchive(kPayloadDir + "/" + archiveName);
  const std::vector<ArchiveEntry>& bad = ReadArchive(kFixturePayloads + "/bad-entries/" + archiveName, false);
  for (std::size_t i = 0; i < good.size() && i < bad.size(); ++i) {
    if (good[i].crc != bad[i].crc) return {i, good[i].name, good[i].crc, bad[i].crc};
  }
  throw std::runtime_error("no entry with a changed CRC-32 in " + archiveName);
}

// Install's error for the bad entry, extracted into target.
inline std::string badEntryError(const BadEntry& entry, const std::string& target) {
  char checksum[96];
  std::snprintf(checksum, sizeof checksum,
                "checksum error: the data's CRC-32 is %08" PRIx32 ", the recorded one %08" PRIx32, entry.dataCrc,
                entry.recordedCrc);
  return "Couldn't create file " + entry.name + " (Couldn't copy content of file " + target + "/" + entry.name + " (" +
         checksum + "))";
}

}  // namespace sequencetest
