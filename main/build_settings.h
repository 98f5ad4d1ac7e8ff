#pragma once

#include <string_view>

// The three texts fixed into the executable when it is built.
namespace app {

// Version of the launcher in the payload; empty for a development build.
extern const std::string_view launcherVersion;
// Target environment; "prod" is production.
extern const std::string_view targetEnv;
// Beta branch the installation follows; "none" when it follows none.
extern const std::string_view betaBranch;

}  // namespace app
