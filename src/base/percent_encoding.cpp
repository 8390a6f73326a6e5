/*
 * Escapes and unescapes text byte by byte. in_percent_encode_set decides which bytes need
 * escaping, append_percent_encoded writes one byte accordingly and percent_encode runs it over the
 * text. percent_decode knows nothing of the sets and undoes any valid escape.
 */
#include "base/percent_encoding.hpp"

namespace zof {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool in_percent_encode_set(unsigned char b, PercentEncodeSet set) {
  using S = PercentEncodeSet;
  if (b < 0x20 || b > 0x7E) return true;
  // Cases fall through from larger sets to the smaller ones they contain, so their order matters:
  // '/' under kComponent is found by the kUserinfo test.
  switch (set) {
    case S::kC0Control:
      return false;
    case S::kFragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case S::kSpecialQuery:
      if (b == '\'') return true;
      [[fallthrough]];
    case S::kQuery:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case S::kFormUrlencoded:
      if (b == '!' || (b >= '\'' && b <= ')') || b == '~') return true;
      [[fallthrough]];
    case S::kComponent:
      // '%' is encoded from this set upwards: "%20" passes unchanged under kPath, while here it
      // becomes "%2520".
      if ((b >= '$' && b <= '&') || b == '+' || b == ',') return true;
      [[fallthrough]];
    case S::kUserinfo:
      if (b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= ']') ||
          b == '|')
        return true;
      [[fallthrough]];
    case S::kPath:
      return in_percent_encode_set(b, S::kQuery) || b == '?' || b == '^' || b == '`' || b == '{' ||
             b == '}';
  }
  return true;
}

void append_percent_encoded(std::string& out, unsigned char b, PercentEncodeSet set) {
  if (!in_percent_encode_set(b, set)) {
    out += static_cast<char>(b);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

std::string percent_encode(std::string_view text, PercentEncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_percent_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound needs both digits present, so a trailing "%4" is copied as it is.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Skips the digits, and the output is not scanned again: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace zof
