/*
 * Parses the installer's boolean options and ends the process when the command line is bad or asks
 * for help. RegisterOptions must run before ReadCommandLine, or -v and -version would be rejected
 * as undefined. Parse stores results through the registered pointers, here the two globals that
 * the installation sequence reads afterwards.
 */
#include "command_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "common/boolean.h"
#include "common/format.h"
#include "common/write.h"

namespace app {
namespace {

FlagSet installerFlags;

}  // namespace

bool printVersion = false;
bool printVersionAlias = false;

// Keeps the pointer, so the variable must outlive the set. Names should be distinct, since find
// returns the first match.
void FlagSet::Bool(bool* value, std::string name, std::string usage) {
  *value = false;
  flags_.push_back({std::move(name), std::move(usage), value});
}

// The result points into flags_, so it is valid only until another option is registered.
FlagSet::BoolFlag* FlagSet::find(std::string_view name) {
  for (BoolFlag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  using common::Format;
  for (const std::string& arg : args) {
    // An empty argument or a lone "-" also stops here. Whatever follows is ignored and the outcome
    // is Ok.
    if (arg.size() < 2 || arg[0] != '-') return {};  // the first non-option ends the scan
    size_t minuses = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) return {};  // "--" ends the scan
      minuses = 2;
    }
    std::string_view text = std::string_view(arg).substr(minuses);
    // Rejects forms such as "---v" and "-=true", which leave no usable name.
    if (text.empty() || text[0] == '-' || text[0] == '=') {
      return {Outcome::Bad, Format("bad flag syntax: %s", arg)};
    }
    std::string_view name = text;
    std::string_view value;
    bool hasValue = false;
    // Only the first '=' splits: "-v=a=b" has the value "a=b". For "-v=" the value is empty but
    // still counts as given, so it goes to ParseBool instead of meaning true.
    if (size_t equals = text.find('=', 1); equals != std::string_view::npos) {
      name = text.substr(0, equals);
      value = text.substr(equals + 1);
      hasValue = true;
    }
    BoolFlag* flag = find(name);
    if (flag == nullptr) {
      // Checked only after the lookup fails, so a registered "h" or "help" option would take
      // precedence.
      if (name == "h" || name == "help") return {Outcome::Help, ""};
      return {Outcome::Bad, Format("flag provided but not defined: -%s", name)};
    }
    if (!hasValue) {
      *flag->value = true;
    } else if (const std::optional<bool> parsed = common::ParseBool(value)) {
      *flag->value = *parsed;
    } else {
      // Options accepted before the bad one keep the values already stored.
      return {Outcome::Bad, Format("invalid boolean value %q for -%s: %v", value, name, "parse error")};
    }
  }
  return {};
}

std::string FlagSet::Usage(std::string_view program) const {
  std::vector<const BoolFlag*> sorted;
  for (const BoolFlag& flag : flags_) sorted.push_back(&flag);
  // Sorts pointers, leaving the registration order in flags_ untouched.
  std::sort(sorted.begin(), sorted.end(),
            [](const BoolFlag* a, const BoolFlag* b) { return a->name < b->name; });
  std::string usage = common::Format("Usage of %s:\n", program);
  for (const BoolFlag* flag : sorted) {
    usage += "  -" + flag->name;
    usage += flag->name.size() == 1 ? "\t" : "\n    \t";
    usage += flag->usage + "\n";
  }
  return usage;
}

void RegisterOptions() {
  installerFlags.Bool(&printVersion, "v", "Print version of launcher");
  installerFlags.Bool(&printVersionAlias, "version", "Alias to -v");
}

void ReadCommandLine(int argc, char** argv) {
  // With argc 0 both ends of the range are argv, so the list is empty; otherwise the program name
  // is skipped.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const FlagSet::ParseResult result = installerFlags.Parse(args);
  if (result.outcome == FlagSet::Outcome::Ok) return;
  std::string text;
  if (result.outcome == FlagSet::Outcome::Bad) text = result.diagnostic + "\n";
  text += installerFlags.Usage(argc > 0 ? argv[0] : "");
  (void)common::WriteAll(STDERR_FILENO, text);
  std::_Exit(2);
}

}  // namespace app
