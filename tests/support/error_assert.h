// ASSERT_OK(expr) / EXPECT_OK(expr): expr yields an errors::Error that must
// be success; on failure the expression and the error's text are printed.
// Like any gtest assertion they take further text with <<. Header only.
#pragma once

#include <gtest/gtest.h>

#include "src/errors/error.h"

namespace testsupport {

inline ::testing::AssertionResult ErrorIsOk(const char* expr, const errors::Error& err) {
  if (err.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.Message();
}

}  // namespace testsupport

#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::testsupport::ErrorIsOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::testsupport::ErrorIsOk, expr)
