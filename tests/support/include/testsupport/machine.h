#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace testsupport {

// Sets the stand-in's system control for the life of the object (nullopt:
// the system does not know the control) and restores the earlier value.
class ScopedProcTranslated {
 public:
  explicit ScopedProcTranslated(const std::optional<std::string>& value) {
    if (const char* earlier = std::getenv(kVariable)) earlier_ = earlier;
    set(value);
  }
  ~ScopedProcTranslated() { set(earlier_); }
  ScopedProcTranslated(const ScopedProcTranslated&) = delete;
  ScopedProcTranslated& operator=(const ScopedProcTranslated&) = delete;

 private:
  static constexpr const char* kVariable = "INSTALLER_SYSCTL_PROC_TRANSLATED";
  static void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(kVariable, value->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
  }
  std::optional<std::string> earlier_;
};

constexpr const char* kArm64 = "01000000";  // the control reads 1: an arm64 machine

}  // namespace testsupport
