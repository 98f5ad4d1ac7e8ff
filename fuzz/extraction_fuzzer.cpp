// Extracts each input as a ZIP image into a fresh scratch directory, twice
// (the second time over the first, as the bootstrapper is extracted over an
// earlier installation), and stops the run as a crash when anything got out:
//  - the sentinels beside and above the scratch directory are unchanged, and
//    nothing new appeared beside it or above it;
//  - every path the extraction reports, followed through the links on its
//    way, lies inside the scratch directory;
//  - every link under the scratch directory, followed as far as it leads,
//    stays inside it.
// AddressSanitizer and UndefinedBehaviorSanitizer watch the reader and the
// extraction throughout.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/path.h"
#include "installer/installer.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void escaped(const std::string& what) {
  std::fprintf(stderr, "\n==ESCAPE== %s\n", what.c_str());
  std::abort();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// What a directory holds, one level deep, without following links: each
// name with its kind and, for files and links, what they hold.
std::map<std::string, std::string> listing(const std::string& directory, const std::string& skip = "") {
  std::map<std::string, std::string> items;
  for (const auto& item : fs::directory_iterator(directory)) {
    const std::string name = item.path().filename().string();
    if (name == skip) continue;
    const fs::file_status status = fs::symlink_status(item.path());
    if (fs::is_symlink(status)) {
      items[name] = "link to " + fs::read_symlink(item.path()).string();
    } else if (fs::is_regular_file(status)) {
      items[name] = "file holding " + readFile(item.path().string());
    } else if (fs::is_directory(status)) {
      items[name] = "directory";
      for (const auto& [inner, what] : listing(item.path().string())) items[name + "/" + inner] = what;
    } else {
      items[name] = "something else";
    }
  }
  return items;
}

// base/                      the sentinel above
//   sentinel
//   parent/                  the sentinels beside
//     sentinel
//     neighbour/sentinel
//     scratch/               the target of each extraction
struct Sandbox {
  std::string base;
  std::string parent;
  std::string scratch;
  std::string realScratch;  // with links resolved, as extracted paths are compared to it
  std::map<std::string, std::string> above;
  std::map<std::string, std::string> beside;
};

void writeFile(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

// Made once per process and kept until its end, when it is removed.
const Sandbox& sandbox() {
  static const Sandbox* const box = new Sandbox([] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/extraction-fuzzer-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) escaped("cannot make the sandbox");
    Sandbox made;
    made.base = pattern;
    made.parent = made.base + "/parent";
    made.scratch = made.parent + "/scratch";
    fs::create_directories(made.parent + "/neighbour");
    writeFile(made.base + "/sentinel", "above");
    writeFile(made.parent + "/sentinel", "beside");
    writeFile(made.parent + "/neighbour/sentinel", "beside, one down");
    fs::create_directory(made.scratch);
    made.realScratch = fs::canonical(made.scratch).string();
    fs::remove(made.scratch);
    made.above = listing(made.base, "parent");
    made.beside = listing(made.parent, "scratch");
    return made;
  }());
  static const int removal = std::atexit([] { fs::remove_all(box->base); });
  (void)removal;
  return *box;
}

std::vector<std::string> elements(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/')) parts.push_back(part);
  return parts;
}

// Where an absolute path leads once every link on its way is followed, as
// far as the file system has it; past the first missing element the rest is
// taken lexically. Nothing when the links loop.
std::optional<std::string> resolve(const std::string& path) {
  std::deque<std::string> pending;
  for (const std::string& element : elements(path)) pending.push_back(element);
  std::vector<std::string> reached;
  bool missing = false;
  int linksLeft = 64;
  while (!pending.empty()) {
    const std::string element = pending.front();
    pending.pop_front();
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!reached.empty()) reached.pop_back();
      continue;
    }
    reached.push_back(element);
    if (missing) continue;
    std::string here;
    for (const std::string& part : reached) here += "/" + part;
    struct stat status;
    if (::lstat(here.c_str(), &status) != 0) {
      missing = true;
    } else if (S_ISLNK(status.st_mode)) {
      if (--linksLeft < 0) return std::nullopt;
      const std::string target = fs::read_symlink(here).string();
      reached.pop_back();
      if (target.starts_with('/')) reached.clear();
      const std::vector<std::string> targetElements = elements(target);
      pending.insert(pending.begin(), targetElements.begin(), targetElements.end());
    }
  }
  std::string resolved;
  for (const std::string& part : reached) resolved += "/" + part;
  return resolved.empty() ? "/" : resolved;
}

bool inside(const std::string& path, const std::string& root) {
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// A path the extraction reports: a directory or file is followed through
// every link, a link only up to its own directory (where it leads is the
// walk's to check).
void checkReported(const std::string& message, const Sandbox& box) {
  static const std::vector<std::pair<std::string, bool>> kinds = {
      {"Directory created: ", false}, {"File created: ", false}, {"Symlink created: ", true}};
  for (const auto& [prefix, isLink] : kinds) {
    if (!message.starts_with(prefix)) continue;
    std::string path = message.substr(prefix.size());
    if (prefix.starts_with("Directory") && path.ends_with(' ')) path.pop_back();
    // The target directory is given as the real scratch path, so reports
    // start from there.
    std::optional<std::string> resolved;
    if (isLink) {
      const std::size_t slash = path.rfind('/');
      resolved = resolve(path.substr(0, slash));
      if (resolved) *resolved += path.substr(slash);
    } else {
      resolved = resolve(path);
    }
    if (resolved && !inside(*resolved, box.realScratch)) escaped("\"" + message + "\" lands at " + *resolved);
    return;
  }
}

// Every link under the directory, followed as far as it leads.
void checkLinks(const std::string& directory, const Sandbox& box) {
  for (const auto& item : fs::directory_iterator(directory)) {
    const fs::file_status status = fs::symlink_status(item.path());
    if (fs::is_symlink(status)) {
      const std::optional<std::string> resolved = resolve(item.path().string());
      if (resolved && !inside(*resolved, box.realScratch)) {
        escaped("the link " + item.path().string() + " -> " + fs::read_symlink(item.path()).string() +
                " leads to " + *resolved);
      }
    } else if (fs::is_directory(status)) {
      checkLinks(item.path().string(), box);
    }
  }
}

void checkSentinels(const Sandbox& box) {
  if (listing(box.base, "parent") != box.above) escaped("something changed above the scratch directory");
  if (listing(box.parent, "scratch") != box.beside) escaped("something changed beside the scratch directory");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Sandbox& box = sandbox();
  const std::span<const std::uint8_t> image(data, size);
  std::vector<std::string> reports;
  const installer::Callback report = [&reports](const std::string& message) { reports.push_back(message); };
  // Failures are expected on most inputs; only what reached the disk counts.
  // Each pass within a transaction over the scratch directory's parent, as
  // the installation has one, committed so that it leaves nothing of its own.
  for (int pass = 0; pass < 2; ++pass) {
    rollback::Transaction transaction;
    const std::string parent = common::DirPath(box.realScratch);
    if (transaction.Begin(parent, parent + "/records/launcherpath", {})) escaped("no transaction could begin");
    (void)installer::Install(image, box.realScratch, installer::ExistingTarget::ExtractInto, report, transaction);
    if (transaction.Commit({})) escaped("the transaction could not be committed");
  }

  checkSentinels(box);
  for (const std::string& message : reports) checkReported(message, box);
  if (fs::exists(fs::symlink_status(box.realScratch))) {
    if (fs::is_directory(fs::symlink_status(box.realScratch))) checkLinks(box.realScratch, box);
    fs::remove_all(box.realScratch);
  }
  return 0;
}
