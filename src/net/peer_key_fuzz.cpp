// Outside bytes the net layer interprets itself: the peer's TLS raw public
// key and the classification of incoming datagrams.
#include <cstddef>
#include <cstdint>

#include "net/identity.hpp"
#include "net/path_socket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zof::ByteSpan in(data, size);
  auto key = zof::net::parse_ed25519_spki(in);
  if (key.ok()) {
    // Whatever parses must serialize back to the same bytes.
    auto der = zof::net::ed25519_spki(*key);
    if (der.size() != size || !std::equal(der.begin(), der.end(), data)) __builtin_trap();
  }
  (void)zof::net::is_discovery_datagram(in);
  return 0;
}
