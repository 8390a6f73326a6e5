/*
 * Sends one HTTP/1.1 request over a fresh TLS connection and returns the status, body and round
 * trip. https_get and https_put each start request_on_strand on a strand of its own, and
 * https_ping goes through https_get. The steps run in order: parse the addresses, arm the
 * deadline, dial, write, read the head, read the body. The deadline works by closing the socket,
 * which makes a pending step fail.
 */
#include "relay/https_get.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/diag.hpp"
#include "base/on_own_strand.hpp"
#include "relay/protocol.hpp"
#include "relay/tls_dial.hpp"

namespace zof::relay {

namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);


// Runs on its own strand: the deadline's handler closes the socket while
// the request's steps run, and the two must not run at once.
Task<Result<HttpsAnswer>> request_on_strand(http::verb method, std::string url, std::string path,
                                            std::optional<std::string> body, std::optional<std::string> proxy_url,
                                            Clock::duration limit, std::size_t max_body) {
  ZOF_CO_TRY(HostPort target, parse_relay_url(url));
  std::optional<ProxyConfig> proxy;
  if (proxy_url) {
    ZOF_CO_TRY(proxy, parse_proxy_url(*proxy_url));
  }
  ZOF_CO_TRY(auto tls, shared_client_tls());
  auto strand = co_await asio::this_coro::executor;
  auto stream = std::make_shared<TlsStream>(asio::ip::tcp::socket(strand), *tls);
  // Shared with the timer's handler, which may still be queued when this coroutine ends; its
  // copies keep the flag and the stream alive until it has run.
  auto abandoned = std::make_shared<bool>(false);
  asio::steady_timer deadline(strand, limit);
  deadline.async_wait([stream, abandoned](error_code ec) {
    if (ec) return;
    *abandoned = true;
    error_code ignored;
    stream->next_layer().close(ignored);
  });
  // Each co_return below, early errors included, cancels the timer, so its handler does not hold
  // the stream until the limit runs out.
  struct CancelOnExit {
    asio::steady_timer& t;
    ~CancelOnExit() { t.cancel(); }
  } cancel_deadline{deadline};

  auto dialling = dial_tls(*stream, target, proxy, limit, abandoned.get());
  Status dialled = co_await std::move(dialling);
  // Checked before the dial's own status: once the deadline has closed the socket, that status
  // would at best describe the closing, not the timeout.
  if (*abandoned) co_return Error(str_cat("no answer from ", url, " in time"));
  ZOF_CO_CHECK(dialled);

  http::request<http::string_body> req{method, path, 11};
  req.set(http::field::host, target.port == 443 ? target.host : target.authority());
  req.set(http::field::user_agent, "zof/" ZOF_VERSION);
  req.set(http::field::connection, "close");
  if (body) {
    req.set(http::field::content_type, "application/octet-stream");
    req.body() = std::move(*body);
    // Sets Content-Length from the body, so the body must already be in place.
    req.prepare_payload();
  }
  const auto sent = Clock::now();
  auto [wec, wn] = co_await http::async_write(*stream, req, use_tuple);
  if (wec) co_return Error(str_cat("request to ", url, " failed"), Error(wec.message()));
  boost::beast::flat_buffer buf(8192);
  http::response_parser<http::string_body> parser;
  parser.header_limit(8192);
  parser.body_limit(max_body);
  // The head is read apart from the body so that round_trip does not grow with the body's size;
  // async_read then continues with the same buffer and parser, which may already hold body bytes.
  auto [hec, hn] = co_await http::async_read_header(*stream, buf, parser, use_tuple);
  if (hec) co_return Error(str_cat("no valid answer from ", url), Error(hec.message()));
  HttpsAnswer answer;
  answer.round_trip = Clock::now() - sent;
  auto [bec, bn] = co_await http::async_read(*stream, buf, parser, use_tuple);
  if (bec) co_return Error(str_cat("no valid answer from ", url), Error(bec.message()));
  answer.status = parser.get().result_int();
  answer.body = std::move(parser.get().body());
  error_code ignored;
  stream->next_layer().close(ignored);
  co_return answer;
}

}  // namespace

Task<Result<HttpsAnswer>> https_get(std::string url, std::string path, std::optional<std::string> proxy_url,
                                    Clock::duration limit, std::size_t max_body) {
  auto requesting = on_own_strand(request_on_strand(http::verb::get, std::move(url), std::move(path),
                                                    std::nullopt, std::move(proxy_url), limit, max_body));
  co_return co_await std::move(requesting);
}

Task<Result<HttpsAnswer>> https_put(std::string url, std::string path, std::string body,
                                    std::optional<std::string> proxy_url, Clock::duration limit, std::size_t max_body) {
  auto requesting = on_own_strand(request_on_strand(http::verb::put, std::move(url), std::move(path),
                                                    std::move(body), std::move(proxy_url), limit, max_body));
  co_return co_await std::move(requesting);
}

Task<Result<Clock::duration>> https_ping(std::string url, std::optional<std::string> proxy_url,
                                         Clock::duration limit) {
  // url is copied because the error below still names it. The 64-byte limit leaves ample room for
  // the 5-byte kPingBody; a longer body comes back as an error.
  auto getting = https_get(url, std::string(kPingPath), std::move(proxy_url), limit, 64);
  ZOF_CO_TRY(HttpsAnswer a, co_await std::move(getting));
  // A 200 alone is not enough: another web server could give one for this path, and its latency
  // would then count as a relay's.
  if (a.status != 200 || a.body != kPingBody) {
    co_return Error(str_cat("relay ", url, " answered the latency probe with ", a.status));
  }
  co_return a.round_trip;
}

}  // namespace zof::relay
