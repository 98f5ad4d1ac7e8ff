#pragma once

#include <map>
#include <string>
#include <vector>

// What a run of the installer may touch, and the proof that it touched
// nothing else: sentinels planted all around its HOME, and a snapshot of the
// whole (sandboxed) file system outside the paths a run may change, taken
// before and after. Meant for a sandbox (testsupport/sandbox.h), whose "/"
// holds nothing but what the tests made.
namespace testsupport {

// Every path on the file system of "/" (mounts of other file systems, and
// what lies below a read-only mount, left out) that no run may change, each with what would show a change: its kind,
// mode and owner, its inode, and for anything but a folder its size and the
// time of its last change, which the kernel sets on every write, link,
// rename or mode change. Keyed by path.
using FileSystemState = std::map<std::string, std::string>;

class Sentinels {
 public:
  // home: the HOME of the runs; mayChange: absolute paths below home whose
  // whole subtree a run may change (files or folders); beside each of them a
  // run may also make and remove files named with companionPrefix (the
  // temporary and kept copies a file is replaced with).
  Sentinels(std::string home, std::vector<std::string> mayChange, std::string companionPrefix = "");

  // A file "sentinel" and a folder "sentinel folder" holding one, in every
  // folder from "/" down to home (so beside home too), in home, and in every
  // folder between home and each path a run may change; the folders are made
  // as needed and, below home, given home's owner. Plants only what is
  // missing, so it can follow a run that removed some.
  void Plant() const;

  FileSystemState Snapshot() const;

  const std::vector<std::string>& MayChange() const { return mayChange_; }

 private:
  bool mayChange(const std::string& path) const;

  std::string home_;
  std::vector<std::string> mayChange_;
  std::string companionPrefix_;
};

// The differences between two snapshots: "vanished PATH", "appeared PATH",
// "changed PATH: BEFORE -> AFTER"; empty when none.
std::vector<std::string> Changes(const FileSystemState& before, const FileSystemState& after);

}  // namespace testsupport
