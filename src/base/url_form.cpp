// application/x-www-form-urlencoded parsing.
#include "base/percent_encoding.hpp"
#include "base/url.hpp"
#include "base/utf8_decode.hpp"

namespace zof {
namespace {

std::string decode_form_component(std::string_view raw) {
  // Plus signs turn into spaces before the escapes are decoded, so "%2B" still gives a real plus:
  // "a%2Bb+c" becomes "a+b c".
  std::string plus_as_space(raw);
  for (char& ch : plus_as_space)
    if (ch == '+') ch = ' ';
  return utf8_decode_with_replacement(percent_decode(plus_as_space));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop; for "a=1" that is 4 against a size
  // of 3.
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view piece = input.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    // Splitting at the first '=' keeps later ones in the value: "a=b=c" gives "a" and "b=c".
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(decode_form_component(name), decode_form_component(value));
  }
  return out;
}

}  // namespace zof
