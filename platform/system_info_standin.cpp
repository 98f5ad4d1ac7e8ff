// Stand-in for systems without "sysctl.proc_translated". The control's
// outcome comes from the environment variable INSTALLER_SYSCTL_PROC_TRANSLATED:
// unset means the system does not know the control (the read fails);
// otherwise the value is the control's bytes in hexadecimal, two digits a byte
// ("01000000" is four bytes of value 1, little-endian; "" is an empty value).
// A value that is not whole hexadecimal bytes makes the read fail.
#include <cstdlib>
#include <string_view>

#include "system_info.h"

namespace platform {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadProcTranslated() {
  const char* raw = std::getenv("INSTALLER_SYSCTL_PROC_TRANSLATED");
  if (raw == nullptr) return std::nullopt;
  const std::string_view hex = raw;
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexDigit(hex[i]);
    const int low = hexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace platform
