// The URL standard's host parser and serializer: domains, IPv4 addresses in
// all their legacy number forms, IPv6 addresses and opaque hosts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zof::url_host {

// Parses a host as it appears between "//" (and any userinfo) and the port.
// is_opaque is true for schemes that are not special: the host is then kept
// as written (percent-encoded where needed) instead of being treated as a
// domain. Returns the serialized host ("example.com", "10.0.0.1", "[::1]").
Result<std::string> parse(std::string_view input, bool is_opaque);

// The number forms the standard accepts: "0x7f.1", "017700000001", "2130706433".
Result<std::uint32_t> parse_ipv4(std::string_view input);
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);

std::string serialize_ipv4(std::uint32_t address);
// Lower-case hex, the longest run of two or more zero pieces compressed to "::"
// (the first such run on a tie). No brackets.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace zof::url_host
