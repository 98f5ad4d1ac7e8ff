#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "installer/callback.h"
#include "installer/reader.h"
#include "rollback/transaction.h"

// The installer's work on disk: extraction of a ZIP image held in memory, the
// two installation records, the probe for an earlier installation and the
// removal of installed paths after a failure. Nothing here logs or shows
// anything: progress goes to the callback, failures come back as errors.
namespace installer {

// What Install does with whatever already stands at its target path.
enum class ExistingTarget {
  ExtractInto,  // the entries are written into it; what they do not replace stays
  Remove,       // it goes first, a dangling link included
};

// Extracts the archive image (read in place, never copied) into path: its
// directories, regular files with their permission bits, and symbolic links,
// in central-directory order. Returns path, or empty text and the first
// error; entries written before a failure stay. An entry or link target that
// would lead outside path is refused (see EntryTargetPath).
common::Result<std::string> Install(std::span<const std::uint8_t> fileContent, const std::string& path,
                                    ExistingTarget existing, const Callback& callback);
// The same within an installation: with ExistingTarget::Remove, whatever
// stands at path (a dangling link included) is set aside rather than removed,
// and an existing file that an entry replaces is kept, so that the
// transaction can put both back; a path that is empty is recorded as this
// run's own.
common::Result<std::string> Install(std::span<const std::uint8_t> fileContent, const std::string& path,
                                    ExistingTarget existing, const Callback& callback,
                                    rollback::Transaction& transaction);

// Writes the stream into pathToFile, creating missing parent directories with
// 0755; a new file gets the permission and set-user-ID, set-group-ID and
// sticky bits of fileMode (less the file-creation mask), an existing one keeps
// its mode and owner. An existing file, or a symbolic link standing at
// pathToFile, is replaced only once the new content is complete, and a link
// is never written through. The reader is not closed.
common::Error SaveFile(Reader& reader, const std::string& pathToFile, std::uint32_t fileMode);

// Creates a symbolic link at pathToFile whose target is the stream's bytes,
// exactly; anything already at pathToFile makes it fail.
common::Error SaveSymlink(Reader& reader, const std::string& pathToFile);

// The two records: one text, no line break, mode 0755 when new, never left
// empty or partly written. On success the record's path; on failure empty
// text and the SaveFile error unchanged.
common::Result<std::string> SaveBetaBranchFile(const std::string& betaBranchName,
                                               const std::string& betaBranchFilePath);
common::Result<std::string> SaveLauncherFile(const std::string& bootstrapperFilePath,
                                             const std::string& launcherFilePath);
// The same within an installation: the transaction keeps an earlier record.
common::Result<std::string> SaveBetaBranchFile(const std::string& betaBranchName,
                                               const std::string& betaBranchFilePath,
                                               rollback::Transaction& transaction);
common::Result<std::string> SaveLauncherFile(const std::string& bootstrapperFilePath,
                                             const std::string& launcherFilePath,
                                             rollback::Transaction& transaction);

// The installation path recorded in the launcherpath record when that path
// exists; empty text when there is no record or the path is gone; empty text
// and the read error when the record cannot be read.
common::Result<std::string> FindExistingInstallation(const std::string& launcherFilePath);

// Removes each path (file, link or tree) in order, reporting each attempt and
// each failure through the callback; a failure does not stop the others.
void CleanUp(const std::vector<std::string>& paths, const Callback& callback);

// The entry names in central-directory order, as stored, read with the same
// reader as Install; on failure the reader's error (the text that Install
// wraps in "Error while reading zip file %s (%s)").
common::Result<std::vector<std::string>> ListEntryNames(std::span<const std::uint8_t> fileContent);

// Where reading an archive stopped: the entry (empty when the archive itself
// could not be opened) and the reader's error.
struct UnreadableEntry {
  std::string name;
  common::Error err;
};

// Reads the image with the reader Install uses, writing nothing: opens the
// archive, then every entry's stream in central-directory order (directories'
// too, which Install never opens) and reads each to its end, so that every
// check the reader makes is made: the directory, each local header, each
// entry's sizes and CRC-32. The first failure, or nothing when all of it
// reads.
std::optional<UnreadableEntry> ReadEveryEntry(std::span<const std::uint8_t> fileContent);

// The target path an entry name gets inside path (joined and cleaned
// lexically), or an error when the name is absolute, leads outside path or
// cleans to path itself; the name alone decides (containment/containment.h).
// Every entry that Install writes passes through here.
common::Result<std::string> EntryTargetPath(const std::string& path, std::string_view entryName);

}  // namespace installer
