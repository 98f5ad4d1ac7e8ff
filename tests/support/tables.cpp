/*
 * Fills in placeholders one pair after another, so later pairs also see text that earlier values
 * inserted.
 */
#include "testsupport/tables.h"

namespace testsupport {

std::string Expand(std::string text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  for (const auto& [placeholder, value] : values) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
      text.replace(at, placeholder.size(), value);
      // Steps past the value: one holding its own placeholder would loop forever.
      at += value.size();
    }
  }
  return text;
}

}  // namespace testsupport
