// The addresses a relay client dials: the relay's own URL (https only) and an
// optional HTTP CONNECT proxy (http://[user:password@]host[:port]).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zof::relay {

struct HostPort {
  std::string host;  // a name or an IP address, IPv6 without brackets
  std::uint16_t port = 0;

  // "host:port", IPv6 in brackets (as HTTP's Host and CONNECT want it).
  std::string authority() const;
};

// https URLs only; the port defaults to 443.
Result<HostPort> parse_relay_url(std::string_view url);

struct ProxyConfig {
  HostPort addr;
  // "user:password" from the URL's userinfo, percent-decoded; never logged.
  std::optional<std::string> credentials;
};

// http URLs only (TLS to the proxy itself is not supported); port defaults to 80.
Result<ProxyConfig> parse_proxy_url(std::string_view url);

// The CONNECT request for target, with Basic authorisation when the proxy
// has credentials.
std::string connect_request(const HostPort& target, const ProxyConfig& proxy);

}  // namespace zof::relay
