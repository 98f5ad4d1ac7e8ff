// The process's start time as the kernel keeps it (kinfo_proc).
#include <sys/sysctl.h>
#include <sys/types.h>

#include <string>

#include "process_start.h"

namespace rollback {

std::string ProcessStartTime(pid_t pid) {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0) return "";
  const struct timeval& start = info.kp_proc.p_starttime;
  return std::to_string(start.tv_sec) + "." + std::to_string(start.tv_usec);
}

}  // namespace rollback
