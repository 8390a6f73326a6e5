/*
 * Exercises error chains and Result through small helpers that call each other: parse_digit fails,
 * and sum_two and sum_is_even pass the failure up through ZOF_TRY.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zof {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error("not a digit");
  return c - '0';
}

// Needs at least two characters, since at() throws on shorter text. Only the second digit gets
// context, so the tests can tell which one failed.
Result<int> sum_two(const std::string& s) {
  ZOF_TRY(int a, parse_digit(s.at(0)));
  ZOF_TRY(int b, parse_digit(s.at(1)).context("second digit"));
  return a + b;
}

Status check_even(int v) {
  if (v % 2) return Error("odd");
  return ok();
}

Status sum_is_even(const std::string& s) {
  ZOF_TRY(int v, sum_two(s));
  ZOF_CHECK(check_even(v));
  return ok();
}

TEST(Error, ChainReadsOutermostFirst) {
  Error e = Error("disk full").context("write failed").context("export failed");
  EXPECT_EQ(e.message(), "export failed");
  EXPECT_EQ(e.to_string(), "export failed: write failed: disk full");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "write failed");
  EXPECT_EQ(Error("alone").to_string(), "alone");
}

TEST(Result, PropagatesFirstFailureWithContext) {
  EXPECT_EQ(*sum_two("34"), 7);
  EXPECT_EQ(sum_two("x4").error().to_string(), "not a digit");
  EXPECT_EQ(sum_two("3x").error().to_string(), "second digit: not a digit");
  EXPECT_TRUE(sum_is_even("35").ok());
  // 3 + 4 is 7, so the digits parse and the failure comes from check_even.
  EXPECT_EQ(sum_is_even("34").error().message(), "odd");
  EXPECT_EQ(sum_is_even("a4").error().message(), "not a digit");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r.ok());
  // The move selects the rvalue value(); the lvalue form returns a reference that a unique_ptr
  // cannot be copied from.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
  Result<std::string> s = Error("x");
  EXPECT_EQ(s.value_or("fallback"), "fallback");
}

}  // namespace
}  // namespace zof
