/*
 * Works out where an installation under a given home puts its files, and turns what is on disk
 * there into lines of text that can be compared. LocationsFor builds the paths from strings alone;
 * the functions taking a Locations start from its result. Listing failures become lines of the
 * state instead of exceptions.
 */
#include "testsupport/installation.h"

#include <filesystem>
#include <stdexcept>

#include "testsupport/files.h"

namespace fs = std::filesystem;

namespace testsupport {
namespace {

bool namesOwnHidden(const std::string& line) {
  // A blank comes before a path's first component, a slash before a deeper one, so the prefix
  // counts only at the start of a name.
  return line.find(" " + std::string(kOwnHiddenPrefix)) != std::string::npos ||
         line.find("/" + std::string(kOwnHiddenPrefix)) != std::string::npos;
}

std::string parentOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// Whether a line of ListTreeWithContents names `name` or something below
// it: the path follows the kind (and for all but a link, the mode), and
// comes before a link's target or a file's digest.
bool names(const std::string& line, const std::string& name) {
  const bool link = line.starts_with("l ");
  std::string_view path = std::string_view(line).substr(link ? 2 : 7);
  if (link) path = path.substr(0, path.find(" -> "));
  // Searched from the end, since the file's own name may contain " #".
  if (line.starts_with("f ")) path = path.substr(0, path.rfind(" #"));
  // The slash keeps "Orvessa2" from passing as something below "Orvessa".
  return path == name || path.starts_with(name + "/");
}

}  // namespace

Locations LocationsFor(const std::string& home, const std::string& betaBranch) {
  const std::string installDir = home + "/Library/Application Support/Orvessa";
  // With "beta" the name is "launcher-v2--beta--2023.13".
  const std::string launcherName =
      betaBranch == "none" ? "launcher-v2.2023.13" : "launcher-v2--" + betaBranch + "--2023.13";
  const std::string dataDir = home + "/Library/Preferences/Orvessa";
  return {installDir, installDir + "/" + launcherName, installDir + "/beta_branch", dataDir + "/launcherpath",
          dataDir + "/launcher-v2/logs/launcher-installer.log"};
}

std::vector<std::string> RunMayChange(const Locations& at) {
  // The log counts with its whole folder, the record only as a single file.
  return {at.installDir, at.launcherpathRecord, parentOf(at.logFile)};
}

Sentinels SentinelsAround(const std::string& home, const Locations& at) {
  return Sentinels(home, RunMayChange(at), std::string(kOwnHiddenPrefix));
}

std::vector<std::string> InstalledState(const Locations& at, OwnHiddenNames hidden) {
  std::vector<std::string> state;
  try {
    state = ListTreeWithContents(at.installDir);
  } catch (const std::exception&) {
    state = {"no installation directory"};
  }
  const std::string holder = parentOf(at.installDir);
  const std::string name = fs::path(at.installDir).filename().string();
  try {
    for (const std::string& line : ListTreeWithContents(holder)) {
      if (!names(line, name)) state.push_back("beside it: " + line);
    }
  } catch (const std::exception&) {
    state.push_back("no " + holder);
  }
  // Runs before the record is added, so that the record's text is never filtered out.
  if (hidden == OwnHiddenNames::Dropped) std::erase_if(state, namesOwnHidden);
  state.push_back("launcherpath: " +
                  (PathExists(at.launcherpathRecord) ? ReadFile(at.launcherpathRecord) : std::string("missing")));
  return state;
}

std::vector<std::string> OwnHiddenPaths(const std::string& root) {
  std::vector<std::string> found;
  // A root that cannot be opened gives an empty list; an error further on ends the walk and keeps
  // what was found.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(kOwnHiddenPrefix)) found.push_back(it->path().string());
  }
  return found;
}

}  // namespace testsupport
