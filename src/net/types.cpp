/*
 * Validates endpoint ids and converts the small enums to and from their text names.
 */
#include "net/types.hpp"

#include "net/net_report.hpp"

#include <sodium.h>

namespace zof::net {

bool is_valid_endpoint_id(const EndpointId& id) {
  // Repeated calls are harmless: sodium_init returns 1 when already initialized. If it fails, the
  // id counts as invalid.
  if (sodium_init() < 0) return false;
  return crypto_core_ed25519_is_valid_point(id.data()) == 1;
}

std::string short_id(const EndpointId& id) { return to_hex(ByteSpan(id.data(), 5)); }

std::string_view to_string(PathKind kind) {
  return kind == PathKind::Direct ? "direct" : "relayed";
}

std::string_view to_string(CongestionControl cc) {
  switch (cc) {
    case CongestionControl::Cubic: return "cubic";
    case CongestionControl::Bbr: return "bbr";
    case CongestionControl::Bbr2: return "bbr2";
    case CongestionControl::Reno: return "reno";
  }
  // Reached only by a value outside the enum.
  return "cubic";
}

Result<CongestionControl> parse_congestion_control(std::string_view name) {
  // Comparing with to_string keeps parsing and printing in step, but a new controller must also be
  // added to this list. Matching is exact, so "BBR" is rejected.
  for (auto cc : {CongestionControl::Cubic, CongestionControl::Bbr, CongestionControl::Bbr2,
                  CongestionControl::Reno}) {
    if (name == to_string(cc)) return cc;
  }
  return Error("unknown congestion controller \"" + std::string(name) + "\" (cubic, bbr, bbr2 or reno)");
}

std::string_view to_string(RelayLatency::Method m) {
  switch (m) {
    case RelayLatency::Method::Https: return "https";
    case RelayLatency::Method::AddrDiscoveryV4: return "udp-v4";
    case RelayLatency::Method::AddrDiscoveryV6: return "udp-v6";
  }
  return "https";
}

}  // namespace zof::net
