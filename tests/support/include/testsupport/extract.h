#pragma once

#include <string>
#include <vector>

#include "installer/installer.h"
#include "testsupport/zip.h"

// Install run on an archive image, for the tests that link the installer.
namespace testsupport {

// What one Install call returned and reported.
struct Extraction {
  std::string path;
  std::string error;  // empty when none
  std::vector<std::string> messages;
};

inline Extraction Extract(const std::string& image, const std::string& target,
                          installer::ExistingTarget existing = installer::ExistingTarget::ExtractInto) {
  Extraction run;
  auto [path, err] = installer::Install(Bytes(image), target, existing,
                                        [&run](const std::string& message) { run.messages.push_back(message); });
  run.path = path;
  run.error = err.Text();
  return run;
}

}  // namespace testsupport
