#include "app/download/sanitize.hpp"

#include <array>

#include "base/utf8_decode.hpp"

namespace zof::app {
namespace {

bool reserved_ascii(unsigned char c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return c <= 0x1F || c == 0x7F;
  }
}

bool is_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view d : kPlain) {
    if (upper == d) return true;
  }
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);

  // Valid UTF-8 from here on, so U+0080-U+009F are exactly the two-byte
  // sequences C2 80 to C2 9F, and every other byte below 0x80 is a character.
  std::string text = utf8_decode_with_replacement(name);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && reserved_ascii(c)) {
      out.push_back('_');
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back('_');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }

  std::string_view stem = std::string_view(out).substr(0, out.find('.'));
  if (is_device_name(stem)) out.insert(out.begin(), '_');
  if (out.empty()) out = "file";
  return out;
}

}  // namespace zof::app
