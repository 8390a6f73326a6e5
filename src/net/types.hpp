// Small value types shared by every part of the peer-to-peer endpoint:
// endpoint ids and addresses, path kinds and congestion controllers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/socket_addr.hpp"

namespace zof::net {

// An endpoint is named by its Ed25519 public key (32 bytes, shown as 64
// lower-case hex digits with zof::to_hex).
using EndpointId = Bytes32;

// True when the 32 bytes are a canonical Ed25519 point of the main subgroup,
// so that a key with this id can exist at all.
bool is_valid_endpoint_id(const EndpointId& id);

// A short form for diagnostic lines (the first 10 hex digits).
std::string short_id(const EndpointId& id);

// How to reach an endpoint: its id, the relay it is homed on (once it has one)
// and the UDP addresses it listens on.
struct EndpointAddr {
  // Constructors on purpose: g++ 12 destroys a brace-initialized aggregate
  // temporary twice when it appears inside a co_await expression, as in
  // `co_await ep->connect(EndpointAddr{...}, ...)`; a class with
  // constructors is not an aggregate and is safe there.
  EndpointAddr() = default;
  explicit EndpointAddr(const EndpointId& endpoint_id, std::optional<std::string> relay = std::nullopt,
                        std::vector<SocketAddr> direct = {})
      : id(endpoint_id), relay_url(std::move(relay)), direct_addresses(std::move(direct)) {}

  EndpointId id{};
  std::optional<std::string> relay_url;
  std::vector<SocketAddr> direct_addresses;

  bool operator==(const EndpointAddr&) const = default;
};

// The path a connection's packets take right now.
enum class PathKind : std::uint8_t { Direct, Relayed };
// "direct" or "relayed".
std::string_view to_string(PathKind kind);

enum class CongestionControl : std::uint8_t { Cubic, Bbr, Bbr2, Reno };
// "cubic", "bbr", "bbr2", "reno".
std::string_view to_string(CongestionControl cc);
Result<CongestionControl> parse_congestion_control(std::string_view name);

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

}  // namespace zof::net
