#pragma once

#include <optional>
#include <string_view>

namespace common {

// The boolean a text spells: true for "1", "t", "T", "TRUE", "true" and
// "True", false for "0", "f", "F", "FALSE", "false" and "False"; nothing for
// any other text (case variants and blanks included).
std::optional<bool> ParseBool(std::string_view text);

}  // namespace common
