// TLS contexts for the relay's TCP connections (OpenSSL through Asio's ssl
// stream), and the exporter value that binds the relay handshake to one
// session.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace zof::relay {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// TLS 1.2 or newer, the certificate chain and private key read from PEM files.
Result<std::shared_ptr<boost::asio::ssl::context>> make_server_tls(const std::string& cert_file,
                                                                   const std::string& key_file);
// TLS 1.2 or newer, peers checked against the system trust store (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR are honoured).
Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls();
// Sets SNI (for names) and the host name or IP address the certificate must match.
Status prepare_client_stream(TlsStream& stream, const std::string& host);

// The session's exporter value for the relay handshake; both sides compute it.
Result<Bytes> tls_exporter(TlsStream& stream);
// The same under another label (32 bytes), for keys bound to this session.
Result<Bytes> tls_exporter(TlsStream& stream, std::string_view label);

}  // namespace zof::relay
