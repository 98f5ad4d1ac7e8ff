// The error box where there is no macOS window server: the box's title and
// message go to standard error as one line, and the caller learns that no
// window was shown.

#include <unistd.h>

#include "common/write.h"
#include "dialog/dialog.h"

namespace dialog {

common::Error Error(const std::string& title, const std::string& message) {
  // Nothing more can be done if standard error is gone; the returned error
  // still tells the caller that the box was not shown.
  common::WriteAll(STDERR_FILENO, title + ": " + message + "\n");
  return common::Error("no window could be shown: the error box needs the macOS window server");
}

}  // namespace dialog
