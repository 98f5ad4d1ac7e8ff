#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app {

// A set of boolean command-line options ("-name", "--name", "-name=value").
class FlagSet {
 public:
  enum class Outcome { Ok, Help, Bad };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string diagnostic;  // the line to print for Bad, without its line break
  };

  // Registers a boolean option whose value lands in *value (false by default).
  void Bool(bool* value, std::string name, std::string usage);

  // Scans the arguments that follow the program name from left to right and
  // stops at the first argument that is not an option, after "--", or at the
  // first bad one. The last occurrence of an option wins.
  ParseResult Parse(const std::vector<std::string>& args);

  // The usage text: "Usage of <program>:" and one entry per option in
  // alphabetical order; a one-character name keeps its usage text on its own
  // line after a tab, a longer one puts it on the next line.
  std::string Usage(std::string_view program) const;

 private:
  struct BoolFlag {
    std::string name;
    std::string usage;
    bool* value;
  };
  BoolFlag* find(std::string_view name);

  std::vector<BoolFlag> flags_;
};

// Values of the installer's two options.
extern bool printVersion;       // -v
extern bool printVersionAlias;  // -version

// Registers -v and -version on the installer's option set.
void RegisterOptions();

// Reads the installer's command line. On a bad command line (a help request
// included) writes the diagnostic line and the usage text to standard error
// and ends the process with status 2; otherwise returns.
void ReadCommandLine(int argc, char** argv);

}  // namespace app
