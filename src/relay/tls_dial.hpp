// Opening a TLS connection to a relay: name resolution (off the runtime's
// threads and never holding up exit, base/resolve.hpp), TCP, an HTTP CONNECT
// through the proxy when there is one, and the TLS handshake with the
// relay's certificate checked against its host. Shared by the relay
// connection and the one-shot HTTPS requests (latency probe, record lookup).
#pragma once

#include <chrono>
#include <optional>

#include "base/async.hpp"
#include "base/error.hpp"
#include "relay/relay_url.hpp"
#include "relay/tls.hpp"

namespace zof::relay {

// The process's client TLS context (loading the trust store is costly).
Result<std::shared_ptr<boost::asio::ssl::context>> shared_client_tls();

// Dials target on `stream` (whose socket must be closed), through proxy if
// given. The caller bounds the time by closing the socket under it and
// setting *abandoned (read on the caller's strand after name resolution,
// which has no socket to close yet); `resolve_limit` bounds the resolution.
Task<Status> dial_tls(TlsStream& stream, const HostPort& target, const std::optional<ProxyConfig>& proxy,
                      std::chrono::steady_clock::duration resolve_limit, const bool* abandoned);

}  // namespace zof::relay
