#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "testsupport/installation.h"

// What a whole run of the installer is expected to leave, derived from the
// payload's ZIP archives (read with libzip, independently of the installer's
// own reader), and the log's lines in a form that compares well.
namespace sequencetest {

struct ArchiveEntry {
  std::string name;  // as stored; directories end in "/"
  char kind;         // 'd' directory, 'f' regular file, 'l' symbolic link
  mode_t mode;       // permission and special bits of the external attributes
  std::uint32_t crc;
  std::string content;  // a file's bytes or a link's target; empty unless read
};

// The entries in central-directory order; contents are read (and checked by
// libzip) only when asked for. Archives are read once per process.
const std::vector<ArchiveEntry>& ReadArchive(const std::string& path, bool withContents = true);

// The locations a run computes from HOME: the installation's model's.
using testsupport::Locations;
using testsupport::LocationsFor;

// Each line of a log as "LEVEL message", after checking its colour, its
// 19-byte time and " [main] [LEVEL]" ESC[0m " ". A line without that layout
// comes back as "UNPARSED " and the line, an unterminated last line as
// "UNTERMINATED " and the text.
std::vector<std::string> LogLines(const std::string& text);

// The INFO lines an extraction into target sends for the first count entries.
std::vector<std::string> ProgressLines(const std::vector<ArchiveEntry>& entries, const std::string& target,
                                       std::size_t count = std::numeric_limits<std::size_t>::max());

// A tree as testsupport::ListTree shows it, keyed by relative path.
using Tree = std::map<std::string, std::string>;
void AddDirectory(Tree& tree, const std::string& relative, mode_t mode);
void AddFile(Tree& tree, const std::string& relative, mode_t mode);
// The entries as extracted under the relative folder `under`, with this umask.
void AddExtracted(Tree& tree, const std::vector<ArchiveEntry>& entries, const std::string& under, mode_t umask);
std::vector<std::string> Lines(const Tree& tree);

// Names of the regular files below root whose bytes differ from their entry's.
std::vector<std::string> FilesDifferingFrom(const std::vector<ArchiveEntry>& entries, const std::string& root);

// The relative paths of testsupport::ListTree lines, kinds, modes and link
// targets dropped.
std::vector<std::string> PathsUnder(const std::string& root);

}  // namespace sequencetest
