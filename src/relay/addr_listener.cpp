#include "relay/addr_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/diag.hpp"
#include "relay/addr_probe.hpp"

namespace zof::relay {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Probes per second the whole relay answers, and the burst above that.
constexpr std::uint64_t kAnswerRate = 20000;
constexpr std::uint64_t kAnswerBurst = 2000;

}  // namespace

SocketAddr to_socket_addr(const udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return SocketAddr::v4(a.to_v4().to_bytes(), ep.port());
  const auto v6 = a.to_v6();
  // A dual-stack socket sees IPv4 clients as ::ffff:a.b.c.d; they are IPv4.
  if (v6.is_v4_mapped()) return SocketAddr::v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes(), ep.port());
  return SocketAddr::v6(v6.to_bytes(), ep.port());
}

AddrListener::AddrListener(asio::io_context& io, Answerer answerer)
    : io_(io), answerer_(std::move(answerer)),
      bucket_(kAnswerRate, kAnswerBurst, TokenBucket::Clock::now()) {}

AddrListener::~AddrListener() = default;

Status AddrListener::bind(const std::string& host, const std::vector<std::uint16_t>& ports) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Error(str_cat("invalid listen address ", host));
  for (std::uint16_t port : ports) {
    auto s = std::make_unique<udp::socket>(io_);
    udp::endpoint ep(addr, port);
    s->open(ep.protocol(), ec);
    if (!ec) s->bind(ep, ec);
    if (ec) return Error(str_cat("cannot listen on UDP ", host, ":", port), Error(ec.message()));
    ports_.push_back(s->local_endpoint(ec).port());
    sockets_.push_back(std::move(s));
  }
  return ok();
}

void AddrListener::start() {
  for (auto& s : sockets_) asio::co_spawn(io_, serve(*s), asio::detached);
}

void AddrListener::stop() {
  stopped_ = true;
  error_code ec;
  for (auto& s : sockets_) s->close(ec);
}

asio::awaitable<void> AddrListener::serve(udp::socket& socket) {
  // Anything longer than a probe is not one; a slightly larger buffer lets
  // such datagrams be seen whole (and refused) instead of truncated.
  std::array<std::uint8_t, kAddrProbeSize + 64> buf;
  while (!stopped_) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, use_tuple);
    if (stopped_ || ec == asio::error::operation_aborted) break;
    if (ec) continue;  // e.g. an ICMP error reported on the socket
    ++stats_.probes;
    const auto now = TokenBucket::Clock::now();
    if (bucket_.wait_time(now) > TokenBucket::Clock::duration::zero()) {
      ++stats_.limited;
      continue;
    }
    bucket_.take(1, now);
    auto answer = answerer_(ByteSpan(buf.data(), n), to_socket_addr(from));
    if (!answer) {
      ++stats_.refused;
      continue;
    }
    ++stats_.answers;
    // Best effort, as UDP is: a full socket buffer drops the answer.
    socket.send_to(asio::buffer(*answer), from, 0, ec);
  }
}

}  // namespace zof::relay
