#include <sys/sysctl.h>
#include <sys/types.h>

#include <cstring>

#include "system_info.h"

namespace platform {

std::optional<std::vector<std::uint8_t>> ReadProcTranslated() {
  std::int32_t value = 0;
  std::size_t size = sizeof value;
  if (::sysctlbyname("sysctl.proc_translated", &value, &size, nullptr, 0) != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  std::memcpy(bytes.data(), &value, size);  // in the machine's byte order, which is little-endian
  return bytes;
}

}  // namespace platform
