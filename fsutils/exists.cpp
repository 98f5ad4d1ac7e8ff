#include "fsutils/exists.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/file_system.h"

namespace fsutils {

bool Exists(const std::string& path) {
  // A NUL byte cannot be handed to the system: the request fails with
  // "invalid argument", which is not "does not exist".
  if (common::HoldsNul(path)) return true;
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) return true;
  return errno != ENOENT;
}

}  // namespace fsutils
