/*
 * Removes white space from UTF-8 text and checks its validity, one decoded character at a time.
 * The public functions share decode_utf8(), whose length of 0 marks an invalid byte: the validity
 * check fails on it, while the white space functions treat that byte as content and go on with the
 * next one.
 */
#include "base/text.hpp"

#include <cstdint>

namespace zof {
namespace {

bool is_white_space(std::uint32_t cp) {
  switch (cp) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // These 11 code points and the 14 listed above make up the 25.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the
// bytes there are not a valid, shortest-form encoding.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& cp) {
  // Without the cast a byte such as 0xC3 could be negative where char is signed, and would pass
  // the ASCII test below.
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t b0 = byte(i);
  std::size_t len;
  std::uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` refuses overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and fits in one byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string strip_all_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    if (!is_white_space(cp)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::uint32_t cp = 0;
    std::size_t len = decode_utf8(text, begin, cp);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  // Find the end of the last non-white character by scanning forward, since
  // UTF-8 cannot be decoded backwards without re-synchronising.
  std::size_t end = begin;
  // For " a b " begin is 1, `end` moves to 2 after the a and to 4 after the b, and the last space
  // leaves it there, which gives "a b". Text of white space alone gives an empty view.
  std::size_t i = begin;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      end = ++i;
      continue;
    }
    i += len;
    if (!is_white_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace zof
