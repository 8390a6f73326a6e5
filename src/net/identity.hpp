// An endpoint's Ed25519 key pair. The secret key never leaves this object
// except as the DER private key handed to the TLS layer, and is wiped when the
// object goes away. Nothing here is ever logged.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "net/types.hpp"

namespace zof::net {

using Signature = std::array<std::uint8_t, 64>;

// Bytes wiped with sodium_memzero when destroyed.
class SecretBytes {
 public:
  explicit SecretBytes(std::size_t n) : data_(n) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;
  ~SecretBytes();

  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }

 private:
  Bytes data_;
};

class Identity {
 public:
  // A fresh random key pair.
  static std::shared_ptr<const Identity> generate();

  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity();

  const EndpointId& id() const { return public_; }

  // Ed25519 signature of message (used by the relay client's login and,
  // later, by signed address records).
  Signature sign(ByteSpan message) const;
  static bool verify(const EndpointId& key, ByteSpan message, const Signature& sig);

  // The key that seals path-discovery messages between this endpoint and
  // peer, in both directions: X25519 of the two keys' Curve25519 forms, as
  // crypto_box_beforenm derives it. An error when peer is no valid key.
  Result<SecretBytes> box_key(const EndpointId& peer) const;

  // The public key as an X.509 SubjectPublicKeyInfo (RFC 8410), as TLS raw
  // public keys carry it (RFC 7250).
  Bytes public_key_der() const;
  // The private key as PKCS#8 (RFC 8410). For the TLS layer only.
  SecretBytes private_key_der() const;

 private:
  Identity() = default;
  EndpointId public_{};
  std::array<std::uint8_t, 64> secret_{};  // libsodium layout: seed then public key
};

// The SubjectPublicKeyInfo DER of an Ed25519 public key (44 bytes).
Bytes ed25519_spki(const EndpointId& key);
// Strict parse of an Ed25519 SubjectPublicKeyInfo: exactly the 44-byte DER
// form with no parameters; anything else is refused.
Result<EndpointId> parse_ed25519_spki(ByteSpan der);

}  // namespace zof::net
