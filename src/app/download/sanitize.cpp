#include "app/download/sanitize.hpp"

#include <array>

#include "app/export/names.hpp"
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

bool has_device_stem(std::string_view name) { return is_device_name(name.substr(0, name.find('.'))); }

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

  if (has_device_stem(out)) out.insert(out.begin(), '_');

  // Too long for a file system: the stem gives way. What the cut leaves
  // follows the rules too: it may end in a "." or a space, or be a device
  // name whose tail was cut or dropped. A leading "_" is never cut, so the
  // second round is the last one needed.
  for (int round = 0; round < 2 && out.size() > kMaxNameBytes; ++round) {
    out = fit_name(out);
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (has_device_stem(out)) out.insert(out.begin(), '_');
  }
  if (out.empty()) out = "file";
  return out;
}

}  // namespace zof::app
