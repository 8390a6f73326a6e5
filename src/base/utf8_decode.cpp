#include "base/utf8_decode.hpp"

#include <cstdint>

namespace zof {

std::string utf8_decode_with_replacement(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  while (i < n) {
    const std::uint8_t b0 = byte(i);
    std::size_t needed;
    std::uint8_t lower = 0x80, upper = 0xBF;
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      needed = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      needed = 2;
      if (b0 == 0xE0) lower = 0xA0;
      if (b0 == 0xED) upper = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      needed = 3;
      if (b0 == 0xF0) lower = 0x90;
      if (b0 == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Only the first continuation byte has a narrowed range; a byte outside
    // the range ends the ill-formed subsequence without being consumed.
    std::size_t seen = 0;
    while (seen < needed && i + 1 + seen < n) {
      const std::uint8_t b = byte(i + 1 + seen);
      if (b < lower || b > upper) break;
      lower = 0x80, upper = 0xBF;
      ++seen;
    }
    if (seen == needed) {
      out.append(text.substr(i, 1 + needed));
    } else {
      out += kReplacement;
    }
    i += 1 + seen;
  }
  return out;
}

}  // namespace zof
