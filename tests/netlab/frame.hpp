// What a packet read from a TUN device costs on the emulated wire. With
// offloads on, one read can be a TCP or UDP segmentation burst of up to 64 KiB
// behind a virtio-net header; it counts as the segments it stands for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zof::netlab {

// struct virtio_net_hdr, as TUN devices with IFF_VNET_HDR prepend it.
constexpr std::size_t kVnetHeaderLen = 10;

struct WireCost {
  std::uint64_t ip_bytes;  // the IP packet(s) as they would be on the wire
  std::uint64_t segments;
};

// `frame` is what one read returned: a virtio-net header then an IP packet
// when `has_vnet_header`, else the IP packet alone. Never fails: a frame it
// cannot parse counts as one packet of its own size.
WireCost wire_cost(std::span<const std::byte> frame, bool has_vnet_header);

}  // namespace zof::netlab
