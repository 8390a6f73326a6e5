#include "base/socket_addr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace zof {

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  SocketAddr s;
  s.family = Family::V4;
  std::memcpy(s.ip.data(), a.data(), 4);
  s.port = port;
  return s;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> a, std::uint16_t port) {
  SocketAddr s;
  s.family = Family::V6;
  s.ip = a;
  s.port = port;
  return s;
}

namespace {

// The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d), if it is one.
const std::uint8_t* mapped_v4(const SocketAddr& a) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.is_v4()) return a.ip.data();
  return std::memcmp(a.ip.data(), kPrefix, sizeof kPrefix) == 0 ? a.ip.data() + 12 : nullptr;
}

}  // namespace

bool SocketAddr::is_unspecified() const {
  const std::size_t n = is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) {
    if (ip[i] != 0) return false;
  }
  return true;
}

bool SocketAddr::is_loopback() const {
  if (const std::uint8_t* v4 = mapped_v4(*this)) return v4[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

bool SocketAddr::is_link_local() const {
  if (const std::uint8_t* v4 = mapped_v4(*this)) return v4[0] == 169 && v4[1] == 254;
  // A /10 fixes the first byte and the top two bits of the second: 0xbf & 0xc0 is 0x80 and
  // matches, 0xc0 & 0xc0 is 0xc0 and does not.
  return ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
}

std::string SocketAddr::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v4() ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddr::to_string() const {
  std::string out = is_v4() ? ip_string() : "[" + ip_string() + "]";
  out += ':';
  out += std::to_string(port);
  return out;
}

Result<SocketAddr> SocketAddr::parse(std::string_view text) {
  // The last colon is the one before the port, since IPv6 text has colons of its own: "[::1]:5"
  // splits into "[::1]" and "5".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("socket address has no port");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so the `end` test is what refuses "80x". Parsing into
  // a wider type lets 70000 be seen as too large before the cast to 16 bits would wrap it.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
    return Error("invalid port");
  }
  SocketAddr s;
  s.port = static_cast<std::uint16_t>(port);
  std::string host_str;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton needs a terminated string, which a view into `text` is not.
    host_str = std::string(host.substr(1, host.size() - 2));
    if (::inet_pton(AF_INET6, host_str.c_str(), s.ip.data()) != 1) return Error("invalid IPv6 address");
    s.family = Family::V6;
  } else {
    host_str = std::string(host);
    if (::inet_pton(AF_INET, host_str.c_str(), s.ip.data()) != 1) return Error("invalid IPv4 address");
    s.family = Family::V4;
  }
  return s;
}

}  // namespace zof
