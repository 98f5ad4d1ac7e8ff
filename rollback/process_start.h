#pragma once

#include <sys/types.h>

#include <string>

// When a process started, as a text that stays the same for the process's
// whole life and differs for a later process that reuses its number; empty
// when it cannot be told (the process is gone, or the system does not say).
namespace rollback {

std::string ProcessStartTime(pid_t pid);

}  // namespace rollback
