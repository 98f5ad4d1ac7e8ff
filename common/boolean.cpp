/*
 * Turns a text into a boolean by exact comparison with two fixed lists, giving nullopt when
 * neither matches.
 */
#include "common/boolean.h"

namespace common {

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == on) return true;
  }
  for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == off) return false;
  }
  return std::nullopt;
}

}  // namespace common
