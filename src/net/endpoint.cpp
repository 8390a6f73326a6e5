/*
 * Turns calls on the application's handle into work on the strand of a shared core, which holds
 * the state. Operations that change state or wait copy the core pointer first, so the core
 * outlives the handle while they are in flight; the getters and watches read the core from the
 * calling thread. A dial may ask discovery first, then leaves a shared weak slot through which a
 * cancellation finds the current attempt. Closing has two stages under one limit: the core's own
 * close on the strand, then a poll for the relay's background work.
 */
#include "net/endpoint.hpp"

#include "base/with_timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/endpoint_core.hpp"

namespace zof::net {

using detail::on_strand;
using detail::on_strand_cancellable;
using detail::Pending;

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

Endpoint::~Endpoint() {
  // The last handle may be dropped on another thread, so the close is posted, and the captured
  // copy keeps the core alive until it runs. After a finished close() it has nothing left to tear
  // down.
  auto core = core_;
  asio::post(core->strand(), [core] { core->close_now(); });
}

Result<std::shared_ptr<Endpoint>> Endpoint::bind(asio::any_io_executor ex, EndpointConfig config) {
  ZOF_TRY(auto core, detail::EndpointCore::create(std::move(ex), std::move(config)));
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<Endpoint>(new Endpoint(std::move(core)));
}

const EndpointId& Endpoint::id() const { return core_->identity()->id(); }
const std::shared_ptr<const Identity>& Endpoint::identity() const { return core_->identity(); }
asio::any_io_executor Endpoint::executor() const { return core_->strand().get_inner_executor(); }
const EndpointConfig& Endpoint::config() const { return core_->config(); }
EndpointAddr Endpoint::addr() const { return core_->addr_snapshot(); }
AddrWatch Endpoint::watch_addr() { return core_->watch_addr(); }
NetReportWatch Endpoint::watch_net_report() { return core_->watch_net_report(); }
std::vector<SocketAddr> Endpoint::bound_sockets() const { return core_->path().bound_addresses(); }
// Becomes true when closing begins, while close packets may still be waiting to leave.
bool Endpoint::is_closed() const { return core_->closed_flag; }

Task<Status> Endpoint::wait_online(Duration limit) {
  auto core = core_;
  return on_strand<Status>(
      core->strand(), [core, limit](const Pending<Status>& p) { core->start_wait_online(limit, p); },
      Status(Error("wait cancelled")));
}

Task<Result<Connection>> Endpoint::connect(EndpointAddr addr, std::string alpn, Duration limit) {
  auto core = core_;
  if (addr.direct_addresses.empty() && !addr.relay_url && core->has_address_lookups()) {
    // An id alone: ask discovery. With a relay the dial goes ahead at once
    // (the peer may share our home relay) and whatever is found joins it;
    // without one nothing can reach the peer before an answer.
    const auto started = std::chrono::steady_clock::now();
    auto found = core->lookup(addr.id, limit);
    if (!core->has_relay_path()) {
      auto first = with_timeout(found.next(), limit);
      // The outer optional is empty when the limit ran out, the inner one when the queue ended
      // without an answer.
      std::optional<std::optional<EndpointAddr>> answer = co_await std::move(first);
      if (!answer || !*answer) co_return Error("found no address of " + short_id(addr.id) + "...");
      addr = std::move(**answer);
      // Discovery and handshake share one limit: 5 s with 1.2 s spent on the lookup leaves 3.8 s.
      // The min stops the remainder at zero instead of letting it go negative.
      limit -= std::min(limit, std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started));
    }
  }
  // Filled by start_connect and emptied by redial, so it follows the dial from one connection
  // attempt to the next.
  auto attempt = std::make_shared<std::weak_ptr<detail::ConnectionImpl>>();
  auto op = on_strand_cancellable<Result<Connection>>(
      core->strand(),
      [core, addr = std::move(addr), alpn = std::move(alpn), limit, attempt](const Pending<Result<Connection>>& p) {
        core->start_connect(addr, alpn, limit, p, attempt);
      },
      [attempt](const Pending<Result<Connection>>& p) {
        // A live attempt was given p as its handshake waiter, so the cancellation goes through it.
        // Before the first attempt and between two attempts the slot is empty, and p has to be
        // completed here.
        if (auto c = attempt->lock()) {
          c->cancel_handshake_wait();
        } else {
          p->complete(Error("connect cancelled"));
        }
      });
  co_return co_await std::move(op);
}

Task<Result<Connection>> Endpoint::accept() {
  auto core = core_;
  return on_strand_cancellable<Result<Connection>>(
      core->strand(), [core](const Pending<Result<Connection>>& p) { core->start_accept(p); },
      [core](const Pending<Result<Connection>>& p) { core->cancel_accept(p); });
}

void Endpoint::start_accepting() {
  auto core = core_;
  asio::post(core->strand(), [core] { core->start_accepting(); });
}

void Endpoint::stop_accepting() {
  auto core = core_;
  asio::post(core->strand(), [core] { core->stop_accepting(); });
}

Task<void> Endpoint::close(Duration limit) {
  auto core = core_;
  // Taken before the core closes, so both stages share the limit: of 3 s, a close that needs 1 s
  // leaves 2 s for the poll below.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto op = on_strand<bool>(
      core->strand(), [core, limit](const Pending<bool>& p) { core->start_close(limit, p); }, false);
  co_await std::move(op);
  // The relay transport may still be writing out the connection closes it
  // was handed (a process that exits right after close() would lose them),
  // and the relay status task still has to see its queue end.
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while ((!core->path().relay_stop_finished() || !core->relay_status_loop_done()) &&
         std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(std::chrono::milliseconds(5));
    // as_tuple returns a cancelled wait as ec instead of throwing, and the loop then ends early.
    auto [ec] = co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

Task<Endpoint::Info> Endpoint::info() {
  auto core = core_;
  return on_strand<Info>(
      core->strand(),
      [core](const Pending<Info>& p) {
        p->complete(Info{core->path().gso_enabled(), core->path().gro_enabled(), core->connection_count()});
      },
      Info{});
}

}  // namespace zof::net
