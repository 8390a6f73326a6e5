/*
 * Creates an Ed25519 key pair and derives from it signatures, a shared box key per peer and DER
 * encodings. An Identity can only come from generate(), so libsodium is initialised before any
 * member function uses the secret. DER is written and checked as a constant prefix followed by 32
 * raw key bytes, so no general ASN.1 parser is involved.
 */
#include "net/identity.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace zof::net {
namespace {

// RFC 8410: SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING (0 unused bits) key }
constexpr std::array<std::uint8_t, 12> kSpkiPrefix{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                   0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// RFC 8410 OneAsymmetricKey v1: SEQUENCE { INTEGER 0, SEQUENCE { OID }, OCTET STRING { OCTET STRING seed } }
constexpr std::array<std::uint8_t, 16> kPkcs8Prefix{0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                    0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// Repeated calls are fine: sodium_init returns 1 once initialised, and only a negative result
// aborts.
void ensure_sodium() {
  if (sodium_init() < 0) std::abort();  // no usable random source: nothing can work
}

}  // namespace

SecretBytes::~SecretBytes() {
  // A moved-from object is left empty, so the wipe falls to whichever object holds the bytes now.
  if (!data_.empty()) sodium_memzero(data_.data(), data_.size());
}

std::shared_ptr<const Identity> Identity::generate() {
  ensure_sodium();
  std::shared_ptr<Identity> id(new Identity());
  crypto_sign_keypair(id->public_.data(), id->secret_.data());
  return id;
}

Identity::~Identity() { sodium_memzero(secret_.data(), secret_.size()); }

Signature Identity::sign(ByteSpan message) const {
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool Identity::verify(const EndpointId& key, ByteSpan message, const Signature& sig) {
  ensure_sodium();
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

Result<SecretBytes> Identity::box_key(const EndpointId& peer) const {
  std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> peer_pk{};
  // Ed25519 keys are points on another curve form than X25519 needs. The conversion rejects bytes
  // that are no usable point, before any secret is touched.
  if (crypto_sign_ed25519_pk_to_curve25519(peer_pk.data(), peer.data()) != 0) {
    return Error("peer key " + short_id(peer) + " has no Curve25519 form");
  }
  // Held as SecretBytes so the converted secret is wiped on the error return as well.
  SecretBytes own_sk(crypto_box_SECRETKEYBYTES);
  crypto_sign_ed25519_sk_to_curve25519(own_sk.data(), secret_.data());
  SecretBytes key(crypto_box_BEFORENMBYTES);
  // Fails when the X25519 result is all zeros, which a low-order peer point would cause.
  if (crypto_box_beforenm(key.data(), peer_pk.data(), own_sk.data()) != 0) {
    return Error("peer key " + short_id(peer) + " gives a weak shared key");
  }
  return key;
}

Bytes Identity::public_key_der() const { return ed25519_spki(public_); }

SecretBytes Identity::private_key_der() const {
  // 16 + 32 = 48 bytes, matching the prefix's outer length 0x2e (46) plus its own two-byte header.
  SecretBytes out(kPkcs8Prefix.size() + 32);
  std::copy(kPkcs8Prefix.begin(), kPkcs8Prefix.end(), out.data());
  crypto_sign_ed25519_sk_to_seed(out.data() + kPkcs8Prefix.size(), secret_.data());
  return out;
}

Bytes ed25519_spki(const EndpointId& key) {
  Bytes out(kSpkiPrefix.size() + key.size());
  std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), out.begin());
  std::copy(key.begin(), key.end(), out.begin() + kSpkiPrefix.size());
  return out;
}

Result<EndpointId> parse_ed25519_spki(ByteSpan der) {
  // The length must be checked first: it keeps the 12-byte prefix comparison in range and leaves
  // exactly 32 bytes for the id.
  if (der.size() != kSpkiPrefix.size() + 32) {
    return Error("peer key is not an Ed25519 public key (" + std::to_string(der.size()) + " bytes)");
  }
  if (!std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin())) {
    return Error("peer key is not an Ed25519 public key");
  }
  EndpointId id{};
  std::copy(der.begin() + kSpkiPrefix.size(), der.end(), id.begin());
  if (!is_valid_endpoint_id(id)) return Error("peer key is not a valid Ed25519 point");
  return id;
}

}  // namespace zof::net
