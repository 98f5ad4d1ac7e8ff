// The containment rule for names and link targets, against a model written
// apart from it and against the installer that applies it. Each input is an
// entry name, optionally followed by a NUL byte and a link target.
//  - The model walks the elements one by one, counting how deep below the
//    target directory each step stands; the rule must give its verdict.
//  - The installer's choke point must refuse exactly what the rule refuses,
//    and what it accepts must lie inside the target directory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/path.h"
#include "containment/containment.h"
#include "installer/installer.h"
#include "target_path.h"

namespace {

using containment::Verdict;

// A target directory that does not exist, so that the installer's
// file-system rule finds nothing to refuse.
const std::string kRoot = "/nonexistent-containment-fuzzer/target";

// How deep below the target directory the name ends, or -1 once it has
// climbed above it.
int nameDepth(std::string_view name) {
  int depth = 0;
  common::ForEachElement(name, [&depth](std::string_view element) {
    if (depth < 0 || element.empty() || element == ".") return;
    depth += element == ".." ? -1 : 1;
  });
  return depth;
}

// A NUL, another C0 control or DEL: bytes the system or a log line would
// read otherwise than as part of a name.
bool holdsControl(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x1F || byte == 0x7F) return true;
  }
  return false;
}

Verdict modelName(std::string_view name) {
  if (holdsControl(name)) return Verdict::ControlCharacter;
  if (name.starts_with('/')) return Verdict::AbsoluteName;
  const int depth = nameDepth(name);
  if (depth < 0) return Verdict::NameLeadsOut;
  if (depth == 0) return Verdict::NameIsTheTop;
  return Verdict::Inside;
}

// For a name the model finds inside: the link sits one level above its
// name's depth, and its target may climb that far, and only before a name.
Verdict modelLink(std::string_view name, std::string_view target) {
  if (holdsControl(target)) return Verdict::ControlCharacter;
  if (target.starts_with('/')) return Verdict::AbsoluteTarget;
  int climbs = 0;
  bool named = false;
  bool climbAfterName = false;
  common::ForEachElement(target, [&](std::string_view element) {
    if (element == "..") {
      climbAfterName = climbAfterName || named;
      ++climbs;
    } else if (!element.empty() && element != ".") {
      named = true;
    }
  });
  if (climbAfterName) return Verdict::ClimbAfterName;
  if (climbs > nameDepth(name) - 1) return Verdict::TargetLeadsOut;
  return Verdict::Inside;
}

[[noreturn]] void wrong(const std::string& what, std::string_view name, std::string_view target) {
  std::fprintf(stderr, "\n==CONTAINMENT== %s (name \"%.*s\", target \"%.*s\")\n", what.c_str(),
               static_cast<int>(name.size()), name.data(), static_cast<int>(target.size()), target.data());
  std::abort();
}

bool insideRoot(const std::string& path) { return path.size() > kRoot.size() && path.starts_with(kRoot + "/"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view name = input.substr(0, nul);
  const bool isLink = nul != std::string_view::npos;
  const std::string_view target = isLink ? input.substr(nul + 1) : std::string_view();

  const Verdict nameVerdict = containment::CheckName(name);
  if (nameVerdict != modelName(name)) wrong("the name's verdict differs from the model's", name, target);
  const auto [path, pathErr] = installer::EntryTargetPath(kRoot, name);
  // The installer also refuses the names it keeps for its own files.
  const bool refused = nameVerdict != Verdict::Inside || containment::HasReservedElement(name);
  if (static_cast<bool>(pathErr) != refused) {
    wrong("the installer and the rule disagree on the name", name, target);
  }
  if (!pathErr && !insideRoot(path)) wrong("an accepted name lands at " + path, name, target);
  if (!isLink || pathErr) return 0;

  const Verdict linkVerdict = containment::CheckLinkTarget(name, target);
  if (linkVerdict != modelLink(name, target)) wrong("the target's verdict differs from the model's", name, target);
  const common::Error linkErr = installer::checkSymlinkTarget(kRoot, path, target);
  if (static_cast<bool>(linkErr) != (linkVerdict != Verdict::Inside)) {
    wrong("the installer and the rule disagree on the target", name, target);
  }
  if (!linkErr) {
    const std::string reached = common::JoinPath({common::DirPath(path), target});
    if (reached != kRoot && !insideRoot(reached)) wrong("an accepted target leads to " + reached, name, target);
  }
  return 0;
}
