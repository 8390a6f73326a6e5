// What a relay server parses from a client: Auth, SendPacket, Ping, Pong.
#include "relay/frames_fuzz_common.hpp"

// The input supplies the frames while challenge and exporter stay fixed. Parsed results are thrown
// away, so a finding is a crash or a trap.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zof::relay;
  Challenge challenge{};
  std::uint8_t exporter[kExporterSize] = {};
  fuzz_frames(data, size, [&](const Frame& f) {
    switch (f.type) {
      case FrameType::Auth:
        if (auto a = parse_auth(f.payload); a.ok()) (void)verify_auth(challenge, exporter, *a);
        break;
      case FrameType::SendPacket:
        // An accepted packet must never hold a datagram above kMaxDatagram; the trap turns a
        // broken promise into a crash the fuzzer reports.
        if (auto p = parse_packet(f.payload); p.ok() && p->datagram.size() > kMaxDatagram) __builtin_trap();
        break;
      case FrameType::Ping:
      case FrameType::Pong:
        if (auto t = parse_ping(f.payload); t.ok()) (void)encode_ping(FrameType::Pong, *t);
        break;
      default:
        break;
    }
  });
  return 0;
}
