#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "common/error.h"

namespace {

template <typename Thrown>
common::Error errorOfThrowing(Thrown thrown) {
  try {
    throw thrown;
  } catch (...) {
    return common::ExceptionError(std::current_exception());
  }
}

// Every step that ends in an exception tells it by these texts.
TEST(ExceptionErrorTest, TellsEachKindOfExceptionByItsText) {
  EXPECT_EQ(errorOfThrowing(std::bad_alloc()).Text(), "out of memory");
  EXPECT_EQ(errorOfThrowing(std::runtime_error("the disk went away")).Text(), "the disk went away");
  EXPECT_EQ(errorOfThrowing(42).Text(), "an unknown exception");
  EXPECT_TRUE(errorOfThrowing(42));
}

}  // namespace
