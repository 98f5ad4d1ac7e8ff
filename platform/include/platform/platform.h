#pragma once

#include <string>
#include <utility>

// The operating system and the machine's architecture. The installer is an
// x86_64 executable that Apple-silicon machines run translated, so the
// architecture is asked of the system, never taken from the build.
namespace platform {

// ("darwin", "arm64") on an arm64 machine, ("darwin", "amd64") otherwise,
// including when the system cannot tell. Asks the system anew on every call.
std::pair<std::string, std::string> SystemInfo();

// True when SystemInfo() is ("darwin", "arm64").
bool IsMacArm64();

}  // namespace platform
