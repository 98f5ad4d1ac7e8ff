// Systems without an exclusive rename of their own.
#include "exclusive_rename.h"

namespace applog {

int RenameExclusive(const std::string& from, const std::string& to) { return RenameByLink(from, to); }

}  // namespace applog
