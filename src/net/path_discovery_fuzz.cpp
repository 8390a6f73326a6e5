// Path-discovery datagrams from the network. Two ways in: the raw bytes as a
// datagram (what an attacker without the key can reach: the header checks),
// and the bytes as the plaintext of a properly sealed datagram (what a peer
// holding the key can make us parse). Whatever opens must seal and open again
// to the same message.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/path_discovery.hpp"
#include "net/path_socket.hpp"

namespace {

const zof::net::SecretBytes& fixed_key() {
  static zof::net::SecretBytes key = [] {
    zof::net::SecretBytes k(crypto_box_BEFORENMBYTES);
    for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
  }();
  return key;
}

void check_round_trip(const zof::net::DiscoMessage& m) {
  const zof::net::EndpointId sender{};
  auto sealed = zof::net::seal_disco(fixed_key(), sender, m);
  if (!sealed.ok()) __builtin_trap();
  auto back = zof::net::open_disco(fixed_key(), *sealed);
  if (!back.ok() || !(*back == m)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (sodium_init() < 0) return 0;
  zof::ByteSpan in(data, size);
  (void)zof::net::peek_disco_sender(in);
  if (auto m = zof::net::open_disco(fixed_key(), in); m.ok()) check_round_trip(*m);

  if (size > 1024) return 0;
  zof::Bytes d(zof::net::kDiscoHeaderSize + crypto_box_MACBYTES + size);
  std::memcpy(d.data(), zof::net::kDiscoveryMagic.data(), zof::net::kDiscoveryMagic.size());
  d[zof::net::kDiscoveryMagic.size()] = zof::net::kSealedDiscoveryType;
  std::uint8_t* nonce = d.data() + zof::net::kDiscoHeaderSize - crypto_box_NONCEBYTES;
  std::memset(nonce, 0x33, crypto_box_NONCEBYTES);
  crypto_box_easy_afternm(d.data() + zof::net::kDiscoHeaderSize, data, size, nonce, fixed_key().data());
  if (auto m = zof::net::open_disco(fixed_key(), d); m.ok()) check_round_trip(*m);
  return 0;
}
