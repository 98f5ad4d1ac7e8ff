#pragma once

#include <exception>
#include <string>
#include <utility>

namespace common {

// An error is either none or a text. Layers nest errors by formatting the text
// beneath into their own ("Couldn't create file %s (%s)"); no cause is kept.
class [[nodiscard]] Error {
 public:
  Error() = default;  // none
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  explicit operator bool() const { return failed_; }
  const std::string& Text() const { return text_; }

 private:
  bool failed_ = false;
  std::string text_;
};

// A result and an error side by side, for structured bindings:
//   auto [path, err] = cfg::GetInstallationDir(targetEnv);
// On failure the value is empty.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// The error of a step that ended in an exception: "out of memory" for
// std::bad_alloc, what() for any other standard exception, "an unknown
// exception" for anything else, so that every step tells it alike.
Error ExceptionError(const std::exception_ptr& thrown);

}  // namespace common
