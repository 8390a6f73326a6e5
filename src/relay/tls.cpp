/*
 * Builds the OpenSSL contexts for both ends of a relay connection and prepares single streams made
 * from them. A context holds what its connections share: protocol versions plus either the
 * server's certificate or the client's trust store. prepare_client_stream adds what depends on one
 * host and has to run before the handshake; tls_exporter reads from an established session, so it
 * comes after. The context builders turn Asio's system_error into an Error with the cause nested
 * inside.
 */
#include "relay/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

#include "base/diag.hpp"
#include "relay/protocol.hpp"

namespace zof::relay {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>> make_server_tls(const std::string& cert_file,
                                                      const std::string& key_file) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                     ssl::context::single_dh_use);
    // Idle relay clients are the common case: let OpenSSL free a session's
    // record buffers while it has nothing to read or write.
    SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // The chain goes in before the key, because OpenSSL compares a key with the certificate
    // already loaded and reports a mismatch here instead of at the first handshake.
    ctx->use_certificate_chain_file(cert_file);
    ctx->use_private_key_file(key_file, ssl::context::pem);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return Error(str_cat("cannot load the TLS certificate ", cert_file, " and key ", key_file),
                 Error(e.code().message()));
  }
}

Result<std::shared_ptr<ssl::context>> make_client_tls() {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx->set_default_verify_paths();
    // An OpenSSL client verifies nothing by default, so without this the handshake would succeed
    // with any certificate.
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return Error("cannot set up TLS", Error(e.code().message()));
  }
}

Status prepare_client_stream(TlsStream& stream, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  // SNI is for names only (RFC 6066 section 3).
  // SSL_set_tlsext_host_name is a macro with an old-style cast.
  if (ec && SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(host.c_str())) != 1) {
    return Error("cannot set the TLS server name");
  }
  // For a name, ec still holds the parse failure from above; this call overwrites it, so the
  // checks below see only verification errors.
  stream.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) stream.set_verify_callback(ssl::host_name_verification(host), ec);
  if (ec) return Error("cannot set up TLS verification", Error(ec.message()));
  return ok();
}

Result<Bytes> tls_exporter(TlsStream& stream) { return tls_exporter(stream, kExporterLabel); }

Result<Bytes> tls_exporter(TlsStream& stream, std::string_view label) {
  Bytes out(kExporterSize);
  // No context value is passed (the last argument is 0). In TLS 1.2 that gives a different result
  // from an empty context, so both ends must do the same.
  if (SSL_export_keying_material(stream.native_handle(), out.data(), out.size(), label.data(), label.size(),
                                 nullptr, 0, 0) != 1) {
    return Error("TLS exporter unavailable");
  }
  return out;
}

}  // namespace zof::relay
