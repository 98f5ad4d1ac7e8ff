#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// One argument of Format: a text, an error (its text) or an integer.
class FormatArg {
 public:
  FormatArg(std::string_view text) : text_(text) {}
  FormatArg(const std::string& text) : text_(text) {}
  FormatArg(const char* text) : text_(text) {}
  FormatArg(const Error& err) : text_(err.Text()) {}
  FormatArg(bool value) : text_(value ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FormatArg(T value) : owned_(std::to_string(value)), text_(owned_) {}

  FormatArg(const FormatArg&) = delete;
  FormatArg& operator=(const FormatArg&) = delete;

  std::string_view Text() const { return text_; }

 private:
  std::string owned_;
  std::string_view text_;
};

// Renders the placeholders of the installer's message texts:
//   %s  the argument's text (an error's message text)
//   %v  the argument's default text, the same as %s for every argument kind used here
//   %q  the text in double quotes with special characters escaped
//   %d  a decimal integer
//   %%  a per-cent sign
// A placeholder without an argument renders as "%!s(MISSING)"; surplus
// arguments are ignored.
std::string FormatArgs(std::string_view format, std::initializer_list<FormatArg> args);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  return FormatArgs(format, {FormatArg(args)...});
}

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error(Format(format, args...));
}

// A double-quoted text: \a \b \f \n \r \t \v \\ \" escaped, other control
// bytes and bytes that are not valid UTF-8 as \xNN, C1 controls as \uNNNN.
std::string Quote(std::string_view text);

}  // namespace common
