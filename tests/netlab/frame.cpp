/*
 * Works out how many bytes and packets a frame read from a TUN device would take on the wire.
 * wire_cost() reads the offload fields of the virtio-net header and asks header_len() how many
 * bytes each segment repeats. Where either gives nothing usable, the frame counts as one packet.
 */
#include "frame.hpp"

namespace zof::netlab {
namespace {

constexpr std::uint8_t kGsoNone = 0;
constexpr std::uint8_t kIpProtoTcp = 6;
constexpr std::uint8_t kIpProtoUdp = 17;

std::uint8_t byte_at(std::span<const std::byte> s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

// Length of the IP and transport headers that every segment repeats, or 0.
std::size_t header_len(std::span<const std::byte> ip) {
  if (ip.empty()) return 0;
  std::size_t l3 = 0;
  std::uint8_t proto = 0;
  switch (byte_at(ip, 0) >> 4) {
    case 4:
      if (ip.size() < 20) return 0;
      // The low four bits count 4-byte words: 0x45 gives 5 * 4 = 20 bytes.
      l3 = (byte_at(ip, 0) & 0x0f) * 4u;
      proto = byte_at(ip, 9);
      break;
    case 6:
      if (ip.size() < 40) return 0;
      l3 = 40;
      proto = byte_at(ip, 6);
      break;
    default:
      return 0;
  }
  if (l3 < 20 || ip.size() < l3) return 0;
  if (proto == kIpProtoUdp) return ip.size() >= l3 + 8 ? l3 + 8 : 0;
  if (proto == kIpProtoTcp && ip.size() >= l3 + 20) {
    std::size_t l4 = (byte_at(ip, l3 + 12) >> 4) * 4u;
    return l4 >= 20 && ip.size() >= l3 + l4 ? l3 + l4 : 0;
  }
  return 0;
}

}  // namespace

WireCost wire_cost(std::span<const std::byte> frame, bool has_vnet_header) {
  if (!has_vnet_header) return {frame.size(), 1};
  if (frame.size() < kVnetHeaderLen) return {frame.size(), 1};
  std::span<const std::byte> ip = frame.subspan(kVnetHeaderLen);
  std::uint8_t gso_type = byte_at(frame, 1);
  std::size_t gso_size = byte_at(frame, 4) | (std::size_t{byte_at(frame, 5)} << 8);
  if (gso_type == kGsoNone || gso_size == 0) return {ip.size(), 1};
  std::size_t headers = header_len(ip);
  if (headers == 0 || ip.size() <= headers) return {ip.size(), 1};
  std::size_t payload = ip.size() - headers;
  // Rounds up for a short last segment: 3000 payload bytes at gso_size 1400 make 3 segments, and
  // with 40 header bytes each, 3120 bytes in all.
  std::size_t segments = (payload + gso_size - 1) / gso_size;
  return {payload + segments * headers, segments};
}

}  // namespace zof::netlab
