/*
 * Accepts TCP connections, gives each one a Session, and keeps the registry that finds the session
 * now speaking for an endpoint id. bind() has to succeed before start(), which launches the accept
 * and status loops and, if configured, the address listener. sessions_ tracks connections for the
 * limit and for shutdown, while claim() and release() maintain the by-id map that find() reads.
 * Both maps hold weak pointers, so they do not keep a session alive. Nothing here takes a lock, so
 * this state must not be used from two threads at once.
 */
#include "relay/server.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "base/diag.hpp"
#include "relay/log.hpp"
#include "relay/session.hpp"

namespace zof::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::size_t IdHash::operator()(const EndpointId& id) const noexcept {
  // Ids are public keys: their bytes are already uniformly spread.
  std::size_t h;
  // Copying avoids reading the id through a size_t pointer, for which its bytes may not be
  // aligned.
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

RelayServer::RelayServer(asio::io_context& io, ServerOptions options,
                         std::shared_ptr<asio::ssl::context> tls)
    : io_(io), options_(std::move(options)), tls_(std::move(tls)), acceptor_(io),
      status_timer_(io), records_(options_.records) {}

RelayServer::~RelayServer() = default;

Status RelayServer::bind() {
  // A positive result means the library was already initialised, so only a negative one is a
  // failure.
  if (sodium_init() < 0) return Error("libsodium failed to initialise");
  error_code ec;
  auto addr = asio::ip::make_address(options_.listen_host, ec);
  if (ec) return Error(str_cat("invalid listen address ", options_.listen_host));
  tcp::endpoint ep(addr, options_.listen_port);
  acceptor_.open(ep.protocol(), ec);
  // Each step runs only if the earlier ones succeeded, so ec keeps the first error. Address reuse
  // has to be set before bind to have an effect on it.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error(str_cat("cannot listen on ", options_.listen_host, ":", options_.listen_port),
                 Error(ec.message()));
  }
  if (!options_.addr_ports.empty()) {
    // The id read from the probe only selects a session, which then builds the answer. A malformed
    // probe, or an id without an authenticated session, gets no reply.
    addr_ = std::make_unique<AddrListener>(io_, [this](ByteSpan probe, const SocketAddr& seen) -> std::optional<Bytes> {
      auto id = peek_probe_id(probe);
      if (!id.ok()) return std::nullopt;
      auto s = find(*id);
      if (!s) return std::nullopt;
      return s->answer_addr_probe(probe, seen);
    });
    ZOF_CHECK(addr_->bind(options_.listen_host, options_.addr_ports));
  }
  return ok();
}

const std::vector<std::uint16_t>& RelayServer::addr_ports() const {
  static const std::vector<std::uint16_t> none;
  return addr_ ? addr_->ports() : none;
}

tcp::endpoint RelayServer::local_endpoint() const {
  error_code ec;
  // When the configured port is 0, this is how to learn the one the system picked. On an error the
  // result is a default endpoint, not an exception.
  return acceptor_.local_endpoint(ec);
}

void RelayServer::start() {
  if (addr_) addr_->start();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  asio::co_spawn(io_, status_loop(), asio::detached);
}

void RelayServer::stop() {
  if (stopping_) return;
  // Set before the acceptor is closed and the timer cancelled, so that the loops these wake see
  // the flag and leave. It also makes a second call do nothing.
  stopping_ = true;
  error_code ec;
  acceptor_.close(ec);
  status_timer_.cancel();
  if (addr_) addr_->stop();
  // Copy first: closing a session edits the registry.
  std::vector<std::shared_ptr<Session>> all;
  for (auto& [p, w] : sessions_) {
    if (auto s = w.lock()) all.push_back(std::move(s));
  }
  for (auto& s : all) s->close(CloseReason::ShuttingDown);
}

std::string RelayServer::status_line() const {
  std::string line = str_cat("status clients=", stats_.clients, " connections=", stats_.connections,
                              " packets=", stats_.packets, " bytes=", stats_.bytes, " drops=", stats_.drops,
                              " unknown=", stats_.unknown);
  if (addr_) {
    const auto& a = addr_->stats();
    line += str_cat(" addr_probes=", a.probes, " addr_answers=", a.answers);
  }
  return line;
}

asio::awaitable<void> RelayServer::accept_loop() {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  while (!stopping_) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    // Checked again after the wait, because stop() may have run while the coroutine was suspended.
    if (stopping_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Out of descriptors or memory: pause instead of spinning.
      asio::steady_timer t(io_, std::chrono::milliseconds(100));
      co_await t.async_wait(use_tuple);
      continue;
    }
    // The limit counts connections, not distinct clients, and a refused socket is closed before a
    // Session exists for it.
    if (sessions_.size() >= options_.max_connections) {
      socket.close(ec);
      continue;
    }
    // Sends small writes at once instead of letting TCP hold them back to merge them.
    socket.set_option(tcp::no_delay(true), ec);
    // The pointer made here is a temporary and the registry is weak, so the session must keep
    // itself alive from start() on.
    std::make_shared<Session>(*this, std::move(socket))->start();
  }
}

asio::awaitable<void> RelayServer::status_loop() {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  while (!stopping_) {
    status_timer_.expires_after(options_.status_interval);
    // stop() cancels this wait, so shutdown does not have to sit out the rest of the interval.
    co_await status_timer_.async_wait(use_tuple);
    if (stopping_) break;
    log_line(status_line());
  }
}

void RelayServer::session_opened(const std::shared_ptr<Session>& s) {
  sessions_.emplace(s.get(), s);
  stats_.connections = sessions_.size();
}

void RelayServer::session_closed(Session* s) {
  sessions_.erase(s);
  stats_.connections = sessions_.size();
}

void RelayServer::claim(const std::shared_ptr<Session>& s) {
  auto& slot = by_id_[s->id()];
  auto old = slot.lock();
  // The slot must name the new session before the old one is closed. The old session's release()
  // then sees that it no longer owns the id and returns, leaving the entry in place and sending no
  // departure notice. The client count also stays right: with 5 clients, a reconnect leaves it at
  // 5.
  slot = s;
  if (old && old.get() != s.get()) {
    // Newest wins: the id proved itself again, so the older connection is
    // most likely a dead one the client has already given up on.
    old->mark_replaced();
    old->close(CloseReason::Replaced);
  } else {
    ++stats_.clients;
  }
}

void RelayServer::release(Session* s) {
  auto it = by_id_.find(s->id());
  if (it == by_id_.end() || it->second.lock().get() != s) return;  // replaced already
  by_id_.erase(it);
  --stats_.clients;
  // Tell the peers that were sending to this client that it is gone.
  for (const auto& peer : s->senders()) {
    // A sender that has itself left by now is not found and is skipped.
    if (auto p = find(peer)) p->push_control(encode_peer_gone(s->id(), GoneReason::Departed));
  }
}

std::shared_ptr<Session> RelayServer::find(const EndpointId& id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return nullptr;
  auto s = it->second.lock();
  // An expired session and one that has not authenticated both look like an unknown id, so callers
  // have a single null case to handle.
  if (!s || !s->authenticated()) return nullptr;
  return s;
}

}  // namespace zof::relay
