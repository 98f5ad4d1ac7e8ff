// Extracts each input as a ZIP image into a scratch directory twice (the
// second time over the first, as the bootstrapper is extracted over an
// earlier installation), once held whole in memory and once arriving as the
// payload's archives do: its directory read from the recorded tail, its bytes
// handed over in pieces through a small ring. The run stops as a crash when
// anything got out, either way:
//  - the sentinels beside and above the scratch directory are unchanged, and
//    nothing new appeared beside it or above it;
//  - every path the extraction reports, followed through the links on its
//    way, lies inside the scratch directory;
//  - every link under the scratch directory, followed as far as it leads,
//    stays inside it;
// and when the two ways differ in either pass: the error or its absence, the
// path returned, the progress messages, or the tree left (kinds, permission
// bits, link targets, file contents).
// AddressSanitizer and UndefinedBehaviorSanitizer watch the reader and the
// extraction throughout.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/path.h"
#include "extraction.h"
#include "installer/installer.h"
#include "testsupport/arriving_image.h"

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

// A file's content, short enough to keep four trees of it per input: a
// small one as it is (the sentinels are compared byte for byte), a larger one
// as its size and a 64-bit FNV-1a digest.
std::string digestOf(const std::string& content) {
  if (content.size() <= 256) return "holding \"" + content + "\"";
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char byte : content) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%zu bytes, FNV-1a %016llx", content.size(), static_cast<unsigned long long>(hash));
  return text;
}

// What stands at path, without following a link: its kind, its permission
// bits, and what a file or link holds.
std::string described(const fs::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return "nothing";
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  if (S_ISLNK(status.st_mode)) {
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    return error ? "an unreadable link" : "link to " + target.string();
  }
  if (S_ISREG(status.st_mode)) return std::string("file, mode ") + mode + ", " + digestOf(readFile(path.string()));
  if (S_ISDIR(status.st_mode)) return std::string("directory, mode ") + mode;
  return std::string("something else, mode ") + mode;
}

// What a directory holds, at every depth, without following links: each
// path below it with what stands there.
std::map<std::string, std::string> listing(const std::string& directory, const std::string& skip = "") {
  std::map<std::string, std::string> items;
  std::error_code error;
  for (fs::directory_iterator item(directory, error), end; !error && item != end; item.increment(error)) {
    const std::string name = item->path().filename().string();
    if (name == skip) continue;
    items[name] = described(item->path());
    if (fs::is_directory(fs::symlink_status(item->path()))) {
      for (const auto& [inner, what] : listing(item->path().string())) items[name + "/" + inner] = what;
    }
  }
  if (error) items["(unlisted)"] = error.message();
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

// What one pass left: Install's outcome, its progress messages, and the
// scratch directory afterwards ("." for the directory itself).
struct Pass {
  std::string outcome;
  std::vector<std::string> messages;
  std::map<std::string, std::string> tree;
};

using Passes = std::array<Pass, 2>;
using Installation =
    std::function<common::Result<std::string>(const installer::Callback& report, rollback::Transaction& transaction)>;

std::map<std::string, std::string> treeOf(const std::string& directory) {
  std::map<std::string, std::string> tree = {{".", described(directory)}};
  if (fs::is_directory(fs::symlink_status(directory))) tree.merge(listing(directory));
  return tree;
}

// Both passes one way, each within a transaction over the scratch
// directory's parent, as the installation has one, committed so that it
// leaves nothing of its own; then the escape checks, and the scratch
// directory goes so that the other way starts from nothing too. Failures are
// expected on most inputs; only what reached the disk counts as an escape.
Passes extractTwice(const Sandbox& box, const Installation& install) {
  Passes passes;
  for (Pass& pass : passes) {
    rollback::Transaction transaction;
    const std::string parent = common::DirPath(box.realScratch);
    if (transaction.Begin(parent, rollback::OneRecord(parent + "/records/launcherpath", S_IFREG | 0755), {})) escaped("no transaction could begin");
    auto [path, err] = install([&pass](const std::string& message) { pass.messages.push_back(message); }, transaction);
    pass.outcome = err ? "the error \"" + err.Text() + "\"" : "success, returning \"" + path + "\"";
    if (transaction.Commit({})) escaped("the transaction could not be committed");
    pass.tree = treeOf(box.realScratch);
  }

  checkSentinels(box);
  for (const Pass& pass : passes) {
    for (const std::string& message : pass.messages) checkReported(message, box);
  }
  if (fs::is_directory(fs::symlink_status(box.realScratch))) checkLinks(box.realScratch, box);
  std::error_code error;
  fs::remove_all(box.realScratch, error);
  if (error) {
    std::fprintf(stderr, "\nthe scratch directory %s cannot be removed (%s)\n", box.realScratch.c_str(),
                 error.message().c_str());
    std::abort();
  }
  return passes;
}

// Non-printable bytes as \xNN, so that a name or content read from the
// input shows as it is.
std::string printable(const std::string& text) {
  std::string shown;
  for (const unsigned char byte : text) {
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown += static_cast<char>(byte);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      shown += escape;
    }
  }
  return shown;
}

std::string differenceOf(const std::string& what, const std::string& whole, const std::string& arriving) {
  return what + "\n    held whole: " + printable(whole) + "\n    arriving:   " + printable(arriving);
}

// The first message at which the two lists differ, if any.
std::optional<std::string> messagesDiffer(const std::vector<std::string>& whole,
                                          const std::vector<std::string>& arriving) {
  for (std::size_t index = 0; index < std::max(whole.size(), arriving.size()); ++index) {
    const auto at = [index](const std::vector<std::string>& messages) {
      return index < messages.size() ? "\"" + messages[index] + "\"" : std::string("(no message)");
    };
    if (at(whole) != at(arriving)) {
      return differenceOf("progress message " + std::to_string(index + 1) + " (of " + std::to_string(whole.size()) +
                              " and " + std::to_string(arriving.size()) + ")",
                          at(whole), at(arriving));
    }
  }
  return std::nullopt;
}

// Every path at which the two trees differ.
std::vector<std::string> treesDiffer(const std::map<std::string, std::string>& whole,
                                     const std::map<std::string, std::string>& arriving) {
  std::set<std::string> names;
  for (const auto& [name, what] : whole) names.insert(name);
  for (const auto& [name, what] : arriving) names.insert(name);
  std::vector<std::string> differences;
  for (const std::string& name : names) {
    const auto at = [&name](const std::map<std::string, std::string>& tree) {
      const auto item = tree.find(name);
      return item == tree.end() ? std::string("nothing") : item->second;
    };
    if (at(whole) != at(arriving)) differences.push_back(differenceOf("what stands at " + name, at(whole), at(arriving)));
  }
  return differences;
}

// Stops the run when the two ways differ in anything a pass left, naming
// each difference.
void compare(const Passes& whole, const Passes& arriving) {
  std::vector<std::string> differences;
  for (std::size_t pass = 0; pass < whole.size(); ++pass) {
    const std::string which = pass == 0 ? "first pass: " : "second pass (over the first): ";
    if (whole[pass].outcome != arriving[pass].outcome) {
      differences.push_back(which + differenceOf("the outcome", whole[pass].outcome, arriving[pass].outcome));
    }
    if (auto difference = messagesDiffer(whole[pass].messages, arriving[pass].messages)) {
      differences.push_back(which + *difference);
    }
    for (const std::string& difference : treesDiffer(whole[pass].tree, arriving[pass].tree)) {
      differences.push_back(which + difference);
    }
  }
  if (differences.empty()) return;
  std::fprintf(stderr, "\n==DIFFERENCE== the image held whole and the image arriving are extracted differently:\n");
  for (const std::string& difference : differences) std::fprintf(stderr, "  %s\n", difference.c_str());
  std::abort();
}

// The arriving image's windows, by the input's length so that a reproducer
// replays alike: small ones split a fuzzer's image into many, so that local
// headers and data straddle them. However few windows are asked for, the
// ring holds the longest local header, and the end record is looked for in
// the last 64 KiB, so for an input of a fuzzer's length the ring never wraps
// and the recorded tail is the whole image: what differs from the image held
// whole is that its bytes are read window by window as they arrive.
installer::ExtractionHooks ringFor(std::size_t size) {
  static constexpr std::size_t kWindowSizes[] = {64, 512, 4096};
  installer::ExtractionHooks hooks;
  hooks.windowSize = kWindowSizes[size % std::size(kWindowSizes)];
  hooks.windows = 4;
  return hooks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Sandbox& box = sandbox();
  const std::span<const std::uint8_t> image(data, size);
  const Passes whole = extractTwice(box, [&](const installer::Callback& report, rollback::Transaction& transaction) {
    return installer::Install(image, box.realScratch, installer::ExistingTarget::ExtractInto, report, transaction);
  });
  const std::string content(reinterpret_cast<const char*>(data), size);
  const installer::ExtractionHooks ring = ringFor(size);
  const Passes arriving = extractTwice(box, [&](const installer::Callback& report, rollback::Transaction& transaction) {
    testsupport::ArrivingImage source(content);
    return installer::installWithHooks(source, box.realScratch, false, report, transaction, ring);
  });
  compare(whole, arriving);
  return 0;
}
