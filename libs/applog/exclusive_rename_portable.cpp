// Systems without an exclusive rename of their own.
#include "exclusive_rename.h"

namespace applog {

int RenameExclusive(int directoryFd, const std::string& from, const std::string& to) {
  return RenameByLink(directoryFd, from, to);
}

}  // namespace applog
