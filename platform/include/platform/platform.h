#pragma once

#include <string>
#include <utility>

// The operating system and the machine's architecture. An x86_64 executable
// runs on Intel machines and, translated, on Apple-silicon ones, so it asks
// the system which machine it runs on. The arm64 slice of the executable runs
// on arm64 machines alone and knows so from its build.
namespace platform {

// True in the arm64 slice of the executable (platform/slice.h); false in an
// x86_64 one. The one place the build's architecture is read.
bool IsArm64Slice();

// ("darwin", "arm64") on an arm64 machine, ("darwin", "amd64") otherwise,
// including when the system cannot tell. An x86_64 slice asks the system anew
// on every call; the arm64 slice never asks.
std::pair<std::string, std::string> SystemInfo();

// True when SystemInfo() is ("darwin", "arm64").
bool IsMacArm64();

}  // namespace platform
