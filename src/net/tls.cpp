/*
 * Sets up the GnuTLS sessions that carry the QUIC handshake. TlsCredentials holds one endpoint's
 * key and parsed priorities, and make_tls_session applies both to a new session, adds the ALPN
 * list and the verify callback, and then lets ngtcp2 install its hooks. Once the peer's messages
 * have been processed, tls_peer_key and tls_selected_alpn read from the same session who the peer
 * is and which protocol was agreed. GnuTLS keeps a pointer to the credentials, so they must
 * outlive each session made from them.
 */
#include "net/tls.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace zof::net::detail {
namespace {

// TLS 1.3 AEAD suites only, no middlebox compatibility mode (QUIC has no
// ChangeCipherSpec), raw public keys in both directions, Ed25519 signatures.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519";

Error tls_error(const std::string& what, int rv) { return Error(what + ": " + gnutls_strerror(rv)); }

}  // namespace

Result<std::unique_ptr<TlsCredentials>> TlsCredentials::create(const Identity& identity) {
  // Owned from the start, so an early return runs the destructor, which frees just the handles
  // already created.
  std::unique_ptr<TlsCredentials> c(new TlsCredentials());
  if (int rv = gnutls_certificate_allocate_credentials(&c->cred_); rv != 0) {
    return tls_error("allocate TLS credentials", rv);
  }
  Bytes spki = identity.public_key_der();
  SecretBytes pkcs8 = identity.private_key_der();
  // The datums only point into spki and pkcs8, so both buffers must live until the load call
  // returns.
  gnutls_datum_t pub{spki.data(), static_cast<unsigned>(spki.size())};
  gnutls_datum_t priv{pkcs8.data(), static_cast<unsigned>(pkcs8.size())};
  if (int rv = gnutls_certificate_set_rawpk_key_mem(c->cred_, &pub, &priv, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr,
                                                    0, 0);
      rv != 0) {
    return tls_error("load the endpoint key into TLS", rv);
  }
  // On a syntax error GnuTLS points this at the part of kPriority it could not parse; null is
  // shown as empty text.
  const char* err_pos = nullptr;
  if (int rv = gnutls_priority_init(&c->priority_, kPriority, &err_pos); rv != 0) {
    return tls_error(std::string("set TLS priorities at \"") + (err_pos ? err_pos : "") + "\"", rv);
  }
  return c;
}

TlsCredentials::~TlsCredentials() {
  if (priority_ != nullptr) gnutls_priority_deinit(priority_);
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

Result<TlsSession> make_tls_session(const TlsCredentials& cred, bool client, const std::vector<std::string>& alpns,
                                    gnutls_certificate_verify_function* verify, ngtcp2_crypto_conn_ref* conn_ref) {
  gnutls_session_t raw = nullptr;
  // Raw public keys stay disabled without GNUTLS_ENABLE_RAWPK, whatever the priorities say. QUIC
  // does not use the EndOfEarlyData message, and without tickets no session is resumed.
  const unsigned flags = (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA |
                         GNUTLS_NO_TICKETS;
  if (int rv = gnutls_init(&raw, flags); rv != 0) return tls_error("create TLS session", rv);
  // Takes ownership at once, so the error returns below release the session.
  TlsSession session(raw);
  if (int rv = gnutls_priority_set(raw, cred.priority()); rv != 0) return tls_error("set TLS priorities", rv);
  if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, cred.get()); rv != 0) {
    return tls_error("set TLS credentials", rv);
  }
  // A server gets no client key unless it asks; REQUIRE fails the handshake when the client sends
  // none.
  if (!client) gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(raw, verify);

  std::vector<gnutls_datum_t> protos;
  protos.reserve(alpns.size());
  for (const auto& a : alpns) {
    protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                                    static_cast<unsigned>(a.size())});
  }
  // MANDATORY makes the handshake fail when the two sides share no protocol, instead of going on
  // without one.
  if (int rv = gnutls_alpn_set_protocols(raw, protos.data(), static_cast<unsigned>(protos.size()),
                                         GNUTLS_ALPN_MANDATORY);
      rv != 0) {
    return tls_error("set ALPN", rv);
  }
  // The ngtcp2 callbacks find their connection through this pointer, so it must stay an
  // ngtcp2_crypto_conn_ref and cannot carry other user data.
  gnutls_session_set_ptr(raw, conn_ref);
  const int rv = client ? ngtcp2_crypto_gnutls_configure_client_session(raw)
                        : ngtcp2_crypto_gnutls_configure_server_session(raw);
  if (rv != 0) return Error("configure the TLS session for QUIC");
  return session;
}

Result<EndpointId> tls_peer_key(gnutls_session_t session) {
  // The type is checked first because it decides how the bytes below are to be read: for RAWPK
  // they are a DER public key, not an X.509 certificate.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    return Error("peer did not present a raw public key");
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count != 1) return Error("peer presented no key");
  return parse_ed25519_spki(ByteSpan(certs[0].data, certs[0].size));
}

std::optional<std::string> tls_selected_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{};
  // Fails while no protocol has been negotiated. The name is copied out because the datum points
  // into memory of the session.
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace zof::net::detail
