/*
 * Checks the text helpers at their edges: each white space code point in turn, characters that
 * only look like white space, malformed UTF-8, and sums and products around the 64-bit limit.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace zof {
namespace {

// Every Unicode White_Space code point, UTF-8 encoded.
const char* const kAllWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

TEST(Whitespace, RemovesAllTwentyFiveCodePoints) {
  ASSERT_EQ(std::size(kAllWhiteSpace), 25u);
  for (const char* ws : kAllWhiteSpace) {
    std::string text = std::string("a") + ws + "b" + ws;
    EXPECT_EQ(strip_all_whitespace(text), "ab") << text;
    // The inner white space must stay. The returned view points into the temporary string, which
    // lives until the comparison is done.
    EXPECT_EQ(trim_whitespace(std::string(ws) + "a" + ws + "b" + ws), std::string("a") + ws + "b");
  }
}

TEST(Whitespace, KeepsLookalikesAndInvalidBytes) {
  // Zero-width space (U+200B) and the BOM are not White_Space.
  EXPECT_EQ(strip_all_whitespace("a\xE2\x80\x8B" "b"), "a\xE2\x80\x8B" "b");
  EXPECT_EQ(strip_all_whitespace("\xEF\xBB\xBF" "x"), "\xEF\xBB\xBF" "x");
  // A truncated sequence is kept byte for byte.
  EXPECT_EQ(strip_all_whitespace("a \xE2\x80"), "a\xE2\x80");
  // The invalid byte counts as content, so trimming stops at it from both sides.
  EXPECT_EQ(trim_whitespace("  \xff  "), "\xff");
  EXPECT_EQ(trim_whitespace(" \t "), "");
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong '/'
  // These bytes decode to 0xD800, the first surrogate.
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  // These bytes decode to 0x110000, one past the last code point.
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

TEST(Saturating, NeverWraps) {
  EXPECT_EQ(sat_add(kU64Max, 1), kU64Max);
  // The sum fits exactly here, so the result is reached without saturating.
  EXPECT_EQ(sat_add(kU64Max - 1, 1), kU64Max);
  EXPECT_EQ(sat_add(2, 3), 5u);
  EXPECT_EQ(sat_sub(2, 3), 0u);
  // The true product is 2^66, which plain 64-bit multiplication would turn into 0.
  EXPECT_EQ(sat_mul(1ull << 33, 1ull << 33), kU64Max);
  EXPECT_EQ(sat_mul(0, kU64Max), 0u);
}

}  // namespace
}  // namespace zof
