// What the endpoint knows about the network it is on: whether UDP gets out
// over IPv4 and IPv6, whether the NAT's public mapping varies with the
// destination, the round trip to each relay and which relay answers fastest.
// Measured by the relay transport (HTTPS and address discovery to every relay
// of the set) at bind and whenever the local addresses change; an endpoint
// without relays has no report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/socket_addr.hpp"
#include "net/types.hpp"

namespace zof::net {

struct RelayLatency {
  enum class Method : std::uint8_t { Https, AddrDiscoveryV4, AddrDiscoveryV6 };
  std::string url;
  Method method = Method::Https;
  Duration latency{};

  bool operator==(const RelayLatency&) const = default;
};

struct NetReport {
  // An address-discovery answer came back over that family.
  bool udp_v4 = false;
  bool udp_v6 = false;
  // Two destinations (two relays, or two ports of one) saw different public
  // addresses; unknown when fewer than two answered.
  std::optional<bool> mapping_varies_v4;
  std::optional<bool> mapping_varies_v6;
  // The public address the relays saw (the first answer's), per family.
  std::optional<SocketAddr> global_v4;
  std::optional<SocketAddr> global_v6;
  // The relay with the lowest latency over every method; ties keep set order.
  std::optional<std::string> preferred_relay;
  // One entry per relay and method that answered.
  std::vector<RelayLatency> latencies;

  bool operator==(const NetReport&) const = default;
};

std::string_view to_string(RelayLatency::Method m);

}  // namespace zof::net
