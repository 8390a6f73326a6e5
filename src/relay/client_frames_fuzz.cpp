// What a relay client parses from a relay: Challenge, AuthOk, RecvPacket,
// PeerGone, Ping, Pong, AddrInfo, Close; and the Upgrade header list check.
#include <string_view>

#include "relay/addr_probe.hpp"
#include "relay/frames_fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zof::relay;
  (void)header_lists(std::string_view(reinterpret_cast<const char*>(data), size), kProtocolToken);
  fuzz_frames(data, size, [](const Frame& f) {
    switch (f.type) {
      case FrameType::Challenge:
        (void)parse_challenge(f.payload);
        break;
      case FrameType::RecvPacket:
        if (auto p = parse_packet(f.payload); p.ok()) {
          // Re-encoding what was parsed gives back the same payload.
          zof::Bytes again = encode_packet(FrameType::RecvPacket, p->id, p->datagram);
          if (again.size() != f.payload.size() + kFrameHeaderSize ||
              std::memcmp(again.data() + kFrameHeaderSize, f.payload.data(), f.payload.size()) != 0) {
            __builtin_trap();
          }
        }
        break;
      case FrameType::AddrInfo:
        if (auto ports = parse_addr_ports(f.payload); ports.ok()) {
          if (ports->empty() || ports->size() > kMaxAddrPorts) __builtin_trap();
        }
        break;
      case FrameType::PeerGone:
        if (auto g = parse_peer_gone(f.payload); g.ok()) (void)to_string(g->reason);
        break;
      case FrameType::Ping:
      case FrameType::Pong:
        (void)parse_ping(f.payload);
        break;
      case FrameType::Close:
        if (auto c = parse_close(f.payload); c.ok()) {
          for (char ch : c->text) {
            if (static_cast<unsigned char>(ch) < 0x20) __builtin_trap();  // reaches diagnostics
          }
        }
        break;
      default:
        break;
    }
  });
  return 0;
}
