// The stand-in where the installer does not ship: the start time in clock
// ticks since boot, field 22 of /proc/PID/stat, with the boot's identity.
#include <fstream>
#include <sstream>

#include "process_start.h"

namespace rollback {

std::string ProcessStartTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return "";
  // The command name, in parentheses, may hold blanks: count after its end.
  const std::size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) return "";
  std::istringstream fields(line.substr(nameEnd + 2));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) {
      std::ifstream bootId("/proc/sys/kernel/random/boot_id");
      std::string boot;
      std::getline(bootId, boot);
      return boot + "." + field;
    }
  }
  return "";
}

}  // namespace rollback
