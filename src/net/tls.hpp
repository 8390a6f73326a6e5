// Internal: GnuTLS for QUIC with raw Ed25519 public keys (RFC 7250) on both
// sides, TLS 1.3 only, ALPN required.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/identity.hpp"

namespace zof::net::detail {

// The endpoint's credentials (its raw public key and private key).
class TlsCredentials {
 public:
  static Result<std::unique_ptr<TlsCredentials>> create(const Identity& identity);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  gnutls_certificate_credentials_t get() const { return cred_; }
  // The parsed priority string, shared by every session of the endpoint.
  gnutls_priority_t priority() const { return priority_; }

 private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

struct TlsSessionDeleter {
  void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
};
using TlsSession = std::unique_ptr<gnutls_session_int, TlsSessionDeleter>;

// A session configured for ngtcp2. alpns: the one protocol a client offers,
// or the server's accepted list. verify checks the peer's key inside the
// handshake. conn_ref must outlive the session.
Result<TlsSession> make_tls_session(const TlsCredentials& cred, bool client, const std::vector<std::string>& alpns,
                                    gnutls_certificate_verify_function* verify, ngtcp2_crypto_conn_ref* conn_ref);

// The peer's key, checked strictly (RAWPK certificate type, Ed25519).
Result<EndpointId> tls_peer_key(gnutls_session_t session);
std::optional<std::string> tls_selected_alpn(gnutls_session_t session);

}  // namespace zof::net::detail
