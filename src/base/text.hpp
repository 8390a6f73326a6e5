// Text helpers: Unicode White_Space removal on UTF-8 and saturating sizes.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace zof {

// Removes every Unicode White_Space character (all 25 code points, not only
// ASCII) wherever it stands. Bytes that are not valid UTF-8 are kept as they are.
std::string strip_all_whitespace(std::string_view text);
// Removes leading and trailing Unicode White_Space only.
std::string_view trim_whitespace(std::string_view text);
bool is_valid_utf8(std::string_view text);

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a < b ? 0 : a - b; }
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return (a != 0 && b > kU64Max / a) ? kU64Max : a * b;
}

}  // namespace zof
