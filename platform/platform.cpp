#include "platform/platform.h"

#include "common/little_endian.h"
#include "platform/slice.h"
#include "system_info.h"

namespace platform {

bool IsArm64Slice() { return PLATFORM_ARM64_SLICE == 1; }

std::pair<std::string, std::string> SystemInfo() {
  // Only an arm64 machine can run the arm64 slice.
  if (IsArm64Slice()) return {"darwin", "arm64"};

  // Only exactly four bytes holding 1 (little-endian) mean arm64. This slice
  // is built for x86_64, so on Apple silicon it always runs translated, and
  // there the control reads 1. A 0 says it runs natively, which an x86_64
  // process does only on an Intel Mac: counting 0 as arm64 would install the
  // arm64 launcher there. So 0, like a failed read or any other outcome,
  // means an x86_64 machine.
  std::string architecture = "amd64";
  if (const auto value = ReadProcTranslated(); value && value->size() == 4) {
    if (common::ReadLittleEndian32(value->data()) == 1) architecture = "arm64";
  }
  return {"darwin", architecture};
}

bool IsMacArm64() {
  const auto [system, architecture] = SystemInfo();
  return system == "darwin" && architecture == "arm64";
}

}  // namespace platform
