// Discovery on the local network: a short ticket reaches its sender on the
// same link even with no relay at all. An address-lookup service
// (address_lookup.hpp) of our own on the mDNS port, IPv4 group 224.0.0.251:
//
//   announce = magic[8] "zof-lan1" | 0x01 | signed endpoint record
//   query    = magic[8] "zof-lan1" | 0x02 | endpoint id[32]
//
// publish() announces our record on every multicast-capable interface (and
// again every kAnnounceInterval); a query for our id is answered with an
// announce (at most one per kAnswerGap); lookup() sends a query a few times
// and hands on every announce of that id whose record verifies. Records are
// signed by their endpoint (endpoint_record.hpp), so another host on the LAN
// can neither forge nor alter one, and the QUIC handshake checks the key
// anyway. mDNS responders on the same port drop our datagrams: they are not
// DNS messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/socket_addr.hpp"
#include "net/address_lookup.hpp"
#include "net/endpoint_record.hpp"

namespace zof::net {

inline constexpr std::uint16_t kLanPort = 5353;
inline constexpr std::array<std::uint8_t, 4> kLanGroup{224, 0, 0, 251};
inline constexpr std::chrono::seconds kAnnounceInterval{60};
inline constexpr std::chrono::seconds kLanRecordTtl{180};
inline constexpr std::chrono::seconds kAnswerGap{1};

struct LanMessage {
  enum class Kind : std::uint8_t { Announce = 1, Query = 2 };
  Kind kind = Kind::Query;
  EndpointId id{};
  Bytes record;  // Announce: the signed record (not yet verified)
};

Bytes encode_lan_announce(ByteSpan record);
Bytes encode_lan_query(const EndpointId& id);
// Layout only; an announce's record still has to be verified.
Result<LanMessage> parse_lan_message(ByteSpan datagram);

struct LanDiscoveryOptions {
  std::uint16_t port = kLanPort;
  SocketAddr group = SocketAddr::v4(kLanGroup, kLanPort);
};

AddressLookupFactory lan_discovery_factory(LanDiscoveryOptions options = {});

}  // namespace zof::net
