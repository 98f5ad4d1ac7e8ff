#pragma once

#include <string_view>

namespace common {

// Writes all of text to the descriptor with as few write calls as the system
// allows (one for anything the size of a pipe buffer or a log line), retrying
// after interruptions and short writes. Nothing is buffered in the process.
// Returns false when a write fails; what was written stays written.
bool WriteAll(int fd, std::string_view text);

}  // namespace common
