#pragma once

#include <string>

// Moving a file to a name that must not be taken yet, so that no rotation
// ever replaces a backup that another rotation (of this process or another
// installer's) made a moment before under the same name.
namespace applog {

// Moves `from` to `to`, both names in the folder open as directoryFd, unless
// something stands at `to`. Returns 0, or the errno: EEXIST when `to` is taken
// (nothing moved), ENOENT when `from` is gone. Each system's own exclusive
// rename where it has one (exclusive_rename_*.cpp, chosen by CMake), else
// RenameByLink.
int RenameExclusive(int directoryFd, const std::string& from, const std::string& to);

// The portable way, for systems and file systems without an exclusive rename:
// a hard link at `to` (which link(2) never puts over an existing name), then
// `from` removed, unless it has meanwhile become another file.
int RenameByLink(int directoryFd, const std::string& from, const std::string& to);

}  // namespace applog
