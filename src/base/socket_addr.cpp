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
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("socket address has no port");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
    return Error("invalid port");
  }
  SocketAddr s;
  s.port = static_cast<std::uint16_t>(port);
  std::string host_str;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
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
