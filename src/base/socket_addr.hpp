// An IPv4 or IPv6 address with a port, independent of any socket library, as
// tickets and endpoint addresses carry it.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zof {

struct SocketAddr {
  enum class Family : std::uint8_t { V4 = 0, V6 = 1 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
  std::uint16_t port = 0;

  static SocketAddr v4(std::array<std::uint8_t, 4> a, std::uint16_t port);
  static SocketAddr v6(std::array<std::uint8_t, 16> a, std::uint16_t port);
  // "1.2.3.4:5" or "[::1]:5".
  static Result<SocketAddr> parse(std::string_view text);

  bool is_v4() const { return family == Family::V4; }
  // 0.0.0.0 or ::.
  bool is_unspecified() const;
  // 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
  bool is_loopback() const;
  // 169.254.0.0/16 and fe80::/10: usable only with the interface they belong to.
  bool is_link_local() const;
  // "1.2.3.4:5" or "[2001:db8::1]:5" (RFC 5952 text for IPv6).
  std::string to_string() const;
  std::string ip_string() const;

  // IPv4 before IPv6, then by address, then by port.
  auto operator<=>(const SocketAddr&) const = default;
  bool operator==(const SocketAddr&) const = default;
};

}  // namespace zof
