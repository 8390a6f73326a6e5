// Address-discovery datagrams as the relay and the endpoint read them: the
// relay peeks at a probe's id and checks its mac, the endpoint peeks at an
// answer's nonce and checks it. The first input byte picks the key, so that
// the fuzzer can also produce messages whose mac holds.
#include <cstdint>
#include <cstring>

#include "relay/addr_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zof;
  using namespace zof::relay;
  if (size == 0) return 0;
  AddrKey key{};
  key[0] = data[0];
  ByteSpan d(data + 1, size - 1);
  Bytes32 id{};
  if (auto peeked = peek_probe_id(d); peeked.ok()) {
    id = *peeked;
    if (auto nonce = open_probe(key, d); nonce.ok()) {
      // A probe that checks out re-encodes to itself, and its answer opens.
      if (encode_addr_probe(key, id, *nonce) != Bytes(d.begin(), d.end())) __builtin_trap();
      const SocketAddr seen = SocketAddr::v4({192, 0, 2, 1}, 1);
      auto opened = open_answer(key, id, encode_addr_answer(key, id, *nonce, seen));
      if (!opened.ok() || *opened != seen) __builtin_trap();
    }
  }
  if (auto nonce = peek_answer_nonce(d); nonce.ok()) {
    if (auto seen = open_answer(key, id, d); seen.ok()) {
      if (seen->port == 0 || encode_addr_answer(key, id, *nonce, *seen) != Bytes(d.begin(), d.end())) {
        __builtin_trap();
      }
    }
  }
  (void)parse_addr_ports(d);
  return 0;
}
