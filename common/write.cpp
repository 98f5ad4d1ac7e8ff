/*
 * Loops over write until the text is out, resuming after whatever part each call took; empty text
 * succeeds without a call.
 */
#include "common/write.h"

#include <unistd.h>

#include <cerrno>

namespace common {

bool WriteAll(int fd, std::string_view text, std::size_t* written) {
  std::size_t done = 0;
  bool complete = true;
  while (done < text.size()) {
    const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
    if (count < 0) {
      if (errno == EINTR) continue;
      complete = false;
      break;
    }
    done += static_cast<std::size_t>(count);
  }
  // Also reached after a failure, so the caller learns the partial count.
  if (written != nullptr) *written = done;
  return complete;
}

}  // namespace common
