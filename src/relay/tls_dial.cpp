/*
 * Takes a closed socket to a verified TLS session in one coroutine: resolve, connect, optionally
 * tunnel through a proxy, then handshake. The first failing step ends the dial with an Error that
 * names the step. With a proxy, only resolution and the TCP connection use its address; the
 * CONNECT request, SNI and the certificate check use the relay's own.
 */
#include "relay/tls_dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>

#include "base/diag.hpp"
#include "base/resolve.hpp"

namespace zof::relay {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes each operation return its error_code as a value, so failures can be given context instead
// of being thrown out of the coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Error io_error(std::string_view what, const error_code& ec) { return Error(std::string(what), Error(ec.message())); }

// An IPv4 address occupies the first four bytes of the ip array; the rest is not used for it.
tcp::endpoint to_tcp(const SocketAddr& a) {
  if (a.is_v4()) {
    std::array<std::uint8_t, 4> ip;
    std::copy(a.ip.begin(), a.ip.begin() + 4, ip.begin());
    return {asio::ip::address_v4(ip), a.port};
  }
  return {asio::ip::address_v6(a.ip), a.port};
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> shared_client_tls() {
  static std::mutex mu;
  static std::shared_ptr<asio::ssl::context> ctx;
  // The lock covers both the check and the build, so simultaneous first callers wait for one
  // context instead of each loading the trust store.
  std::lock_guard lock(mu);
  if (!ctx) {
    ZOF_TRY(ctx, make_client_tls());
  }
  return ctx;
}

Task<Status> dial_tls(TlsStream& stream, const HostPort& target, const std::optional<ProxyConfig>& proxy,
                      std::chrono::steady_clock::duration resolve_limit, const bool* abandoned) {
  const HostPort& dial = proxy ? proxy->addr : target;
  auto resolving = resolve_host(dial.host, dial.port, resolve_limit);
  ZOF_CO_TRY(std::vector<SocketAddr> addrs, co_await std::move(resolving));
  // Without this check, a dial given up during resolution would go on to open a socket after its
  // caller had stopped waiting.
  if (abandoned != nullptr && *abandoned) co_return Error("timed out");
  std::vector<tcp::endpoint> eps;
  for (const auto& a : addrs) eps.push_back(to_tcp(a));
  {
    // Tries the resolved addresses in order until one accepts, so the error reported is that of
    // the last attempt.
    auto [ec, ep] = co_await asio::async_connect(stream.next_layer(), eps, use_tuple);
    if (ec) co_return io_error(str_cat("cannot connect to ", proxy ? "proxy " : "", dial.authority()), ec);
  }
  error_code ec;
  // The result is ignored on purpose: a connection without no_delay still works, only with more
  // latency.
  stream.next_layer().set_option(tcp::no_delay(true), ec);

  if (proxy) {
    std::string req = connect_request(target, *proxy);
    auto [wec, wn] = co_await asio::async_write(stream.next_layer(), asio::buffer(req), use_tuple);
    if (wec) co_return io_error("proxy connection lost", wec);
    // The buffer cannot grow past 8192 bytes, so a proxy that sends an endless header gets an
    // error instead of more memory.
    boost::beast::flat_buffer buf(8192);
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a 2xx answer to CONNECT has no body whatever its headers say
    auto [rec, rn] = co_await http::async_read_header(stream.next_layer(), buf, parser, use_tuple);
    if (rec) co_return io_error("proxy sent no valid answer to CONNECT", rec);
    auto status = parser.get().result_int();
    // Integer division keeps the class of the status: 200 gives 2 and passes, 407 gives 4 and is
    // refused.
    if (status / 100 != 2) {
      co_return Error(str_cat("proxy refused CONNECT to ", target.authority(), ": ", status, " ",
                              std::string(parser.get().reason())));
    }
    // The handshake reads from the socket and would miss bytes already taken into buf. A TLS
    // server stays silent until the client's first message, so nothing legitimate can be here yet.
    if (buf.size() != 0) co_return Error("proxy sent data before the TLS handshake");
  }

  ZOF_CO_CHECK(prepare_client_stream(stream, target.host));
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return io_error(str_cat("TLS handshake with ", target.authority(), " failed"), hec);
  co_return ok();
}

}  // namespace zof::relay
