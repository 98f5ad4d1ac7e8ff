// The member fuzzer links the store's code without a payload.
#include "catalogue.h"

namespace resources {

const Catalogue _bindata{};

}  // namespace resources
