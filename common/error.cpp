#include "common/error.h"

#include <new>

namespace common {

Error ExceptionError(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  } catch (const std::exception& exception) {
    return Error(exception.what());
  } catch (...) {
    return Error("an unknown exception");
  }
}

}  // namespace common
