#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

// Reads the system control "sysctl.proc_translated" as a four-byte integer:
// the bytes the system returned, or nothing when the read failed (a system
// that does not know the control included). One implementation per
// platform: system_info_darwin.cpp asks the kernel; system_info_standin.cpp
// serves other systems.
std::optional<std::vector<std::uint8_t>> ReadProcTranslated();

}  // namespace platform
