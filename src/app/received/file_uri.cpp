/*
 * Percent-encodes a path byte by byte, so a multi-byte character becomes several escapes.
 */
#include "app/received/file_uri.hpp"

namespace zof::app {

std::string file_uri(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, so that c >> 4 stays within 0 to 15 for high bytes: 0xC3 gives %C3.
  for (unsigned char c : absolute_path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace zof::app
