/*
 * Reads endpoint settings from environment variables and forgives bad input: an unusable value is
 * skipped or replaced by a fallback and never stops the program. Each reader takes its lookup as a
 * function pointer, so another source can replace the process environment.
 */
#include "app/peer/endpoint_config.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/diag.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace zof::peer {
namespace {

// "+"? digit+ with a value up to 65535; nothing else.
std::optional<std::uint32_t> parse_u16(std::string_view text) {
  // Drops one plus sign only; a second one fails the digit test below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after every digit, so value never exceeds 655359 and a long string of digits cannot
    // overflow it.
    if (value > 65535) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string debug_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

FixedPort read_fixed_port(EnvLookup env) {
  auto value = env("ZOF_PORT");
  if (!value) return kDefaultFixedPort;
  std::string_view trimmed = trim_whitespace(*value);
  if (trimmed.empty()) return kDefaultFixedPort;
  auto port = parse_u16(trimmed);
  // Nullopt here selects random ports, unlike a blank value above, which keeps the default port.
  if (!port || *port == 0) {
    diag("ignoring unparseable ZOF_PORT " + debug_quote(trimmed));
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*port);
}

std::vector<std::string> read_custom_relays(EnvLookup env) {
  std::vector<std::string> urls;
  auto value = env("ZOF_RELAY_URL");
  if (!value) return urls;
  std::string_view rest = *value;
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view piece = trim_whitespace(rest.substr(0, comma));
    if (!piece.empty()) {
      auto url = Url::parse(piece);
      if (url.ok()) {
        // Stores the parsed form rather than the typed text.
        urls.push_back(url->href());
      } else {
        diag("ignoring unparseable relay URL " + debug_quote(piece));
      }
    }
    // With no comma left, substr above has already taken the whole remainder, so the last piece is
    // handled before the loop ends.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return urls;
}

std::optional<std::string> read_proxy(EnvLookup env) {
  const bool cgi = env("REQUEST_METHOD").has_value();
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    if (cgi && std::string_view(name) == "HTTP_PROXY") continue;
    auto value = env(name);
    if (!value) continue;
    auto url = Url::parse(trim_whitespace(*value));
    // A value that does not parse is passed over without a log line, and the next name is tried.
    if (url.ok()) return url->href();
  }
  return std::nullopt;
}

std::vector<std::string> make_relay_set(std::vector<std::string> urls) {
  // std::unique drops only neighbouring duplicates, so sorting comes first: b, a, b becomes a, b,
  // b and then a, b.
  std::sort(urls.begin(), urls.end());
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
  return urls;
}

}  // namespace zof::peer
