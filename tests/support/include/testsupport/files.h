#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under the system's temporary folder, removed with
// everything beneath it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);           // throws when unreadable
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
bool PathExists(const std::string& path);                  // lstat succeeds
mode_t Mode(const std::string& path);                      // permission and special bits, via lstat
std::string LinkTarget(const std::string& path);           // readlink

// Removes what stands at path (a tree, a file or a link, never what a link
// leads to) with the installer's own descriptor walker, so that paths too
// long to name at once go too: its parent is opened by path, everything below
// by descriptors. The walker's error text, or empty text.
std::string RemoveTree(const std::string& path);

// Hands the tree at path to the user nobody, so that a test can run the
// installer as nobody on a scratch HOME; throws where that fails (only root
// may do it).
void ChownToNobody(const std::string& path);

// Every path beneath root, relative to it, in sorted order, each with its
// kind and mode: "d 0755 dir", "f 0600 dir/file", "l dir/link -> target", and
// "s 0600 pipe" for anything else (a pipe, a socket, a device).
std::vector<std::string> ListTree(const std::string& root);

// As ListTree, with each regular file's content (a digest of it) after its
// line: two trees compare equal only when their files hold the same bytes.
std::vector<std::string> ListTreeWithContents(const std::string& root);

// Sets the file-creation mask for one scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask);
  ~UmaskScope();
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

// A tmpfs of the given size mounted at path (made if missing) while the
// object lives: the disk of tests that need a full one. See CanMount
// (testsupport/process.h) for who may mount.
class TmpfsMount {
 public:
  TmpfsMount(std::string path, std::size_t bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

 private:
  std::string path_;
};

// Makes `to` (which must not exist) a copy of the tree at `from`: folders,
// files with their bytes, links with their targets, each with its mode and
// owner; files linked more than once within the tree stay one file with as
// many names. Times are not kept.
void CopyTree(const std::string& from, const std::string& to);

// The tree at path bound read-only onto itself while the object lives: keeps
// what a test made from any process that runs meanwhile. See CanMount
// (testsupport/process.h) for who may mount.
class ReadOnlyBind {
 public:
  explicit ReadOnlyBind(std::string path);
  ~ReadOnlyBind();
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;

 private:
  std::string path_;
};

// Fills the file system of directory with a file "filler" in it until only
// `bytes` remain free (rounded down to whole blocks).
void FillLeaving(const std::string& directory, std::size_t bytes);

}  // namespace testsupport
