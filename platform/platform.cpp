#include "platform/platform.h"

#include "platform/system_info.h"

namespace platform {

std::pair<std::string, std::string> SystemInfo() {
  // Exactly four bytes holding 0 or 1 (little-endian) mean arm64; 1 is what
  // this x86_64 executable reads when Apple silicon runs it translated. Any
  // other outcome, a failed read included, means an x86_64 machine.
  std::string architecture = "amd64";
  if (const auto value = ReadProcTranslated(); value && value->size() == 4) {
    const std::uint32_t translated = std::uint32_t{(*value)[0]} | std::uint32_t{(*value)[1]} << 8 |
                                     std::uint32_t{(*value)[2]} << 16 | std::uint32_t{(*value)[3]} << 24;
    if (translated == 0 || translated == 1) architecture = "arm64";
  }
  return {"darwin", architecture};
}

bool IsMacArm64() {
  const auto [system, architecture] = SystemInfo();
  return system == "darwin" && architecture == "arm64";
}

}  // namespace platform
