#pragma once

#include <cstddef>
#include <string_view>

namespace common {

// Writes all of text to the descriptor with as few write calls as the system
// allows (one for anything the size of a pipe buffer or a log line), retrying
// after interruptions and short writes. Nothing is buffered in the process.
// Returns false when a write fails, with errno telling why; what was written
// stays written, and `written` (when given) counts it.
bool WriteAll(int fd, std::string_view text, std::size_t* written = nullptr);

}  // namespace common
