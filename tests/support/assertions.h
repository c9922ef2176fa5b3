// Assertions on results: ASSERT_OK(result) and EXPECT_OK(result) pass when a std::expected holds a
// value, and otherwise print the expression and its failure's text, so that a failing test says
// why without each call site streaming the error itself. More may be streamed after them.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kelvo::test {

// The text of a failure: Failure's String(), or a plain text as it is.
template <class E>
std::string FailureText(const E& error) {
  if constexpr (requires { error.String(); }) {
    return error.String();
  } else {
    return std::string(error);
  }
}

template <class Result>
::testing::AssertionResult AssertOK(const char* expression, const Result& result) {
  if (result.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " failed: " << FailureText(result.error());
}

}  // namespace kelvo::test

#define ASSERT_OK(result) ASSERT_PRED_FORMAT1(::kelvo::test::AssertOK, result)
#define EXPECT_OK(result) EXPECT_PRED_FORMAT1(::kelvo::test::AssertOK, result)
