/*
 * Runs one endpoint on its strand: routes datagrams to connections by connection id, creates
 * connections for dials and for incoming first packets, matches finished handshakes with accept
 * calls, and announces address changes. Packets of one receive batch only mark their connections
 * as touched, and on_batch_end then lets each of them send once. The current address, the network
 * report and their watchers sit behind addr_mu_ because other threads read them; the rest relies
 * on the strand. Shutdown has two steps: closed_ stops new work while close packets leave, and
 * close_finished_ marks the teardown that releases everything.
 */
#include "net/endpoint_core.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>

#include "base/diag.hpp"

namespace zof::net::detail {
namespace {

constexpr std::size_t kMaxHandshakingIncoming = 64;
// Checked when a first packet arrives, not when a handshake ends. With 63 connections queued and
// 64 handshakes running, all of them may still finish, so the queue can reach 127.
constexpr std::size_t kMaxQueuedIncoming = 64;
constexpr auto kRescanInterval = std::chrono::seconds(5);

TimePoint now() { return std::chrono::steady_clock::now(); }

std::string ms_text(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

}  // namespace

// The timers are built on strand_, so their handlers run there and may touch the core's state
// without a lock.
EndpointCore::EndpointCore(asio::any_io_executor ex, EndpointConfig config)
    : strand_(asio::make_strand(ex)),
      config_(std::move(config)),
      rescan_timer_(strand_),
      close_timer_(strand_) {}

EndpointCore::~EndpointCore() = default;

Result<std::shared_ptr<EndpointCore>> EndpointCore::create(asio::any_io_executor ex, EndpointConfig config) {
  for (const auto& a : config.alpns) {
    // TLS stores the length of a protocol name in one byte and does not allow an empty name.
    if (a.empty() || a.size() > 255) return Error("an ALPN must be 1 to 255 bytes long");
  }
  // The object must be owned by a shared_ptr before the steps below, because start() and the
  // coroutines call shared_from_this().
  std::shared_ptr<EndpointCore> core(new EndpointCore(ex, std::move(config)));
  core->identity_ = Identity::generate();
  ZOF_TRY(core->tls_, TlsCredentials::create(*core->identity_));
  const TransportConfig& tc = core->config_.transport;
  PathSocket::Options po;
  po.bind_v4 = core->config_.bind_v4;
  po.bind_v6 = core->config_.bind_v6;
  po.gso = tc.gso;
  po.gro = tc.gro;
  ZOF_TRY(core->path_, PathSocket::open(core->strand_, po));
  core->addr_ = EndpointAddr{core->identity_->id(), std::nullopt, core->path_->local_addresses()};
  if (tc.hole_punching) core->puncher_ = std::make_shared<HolePuncher>(core->strand_, core->path_, core->identity_);
  // The baseline for refresh_addr: without it the first rescan would look like a change of
  // network.
  core->last_local_ = core->addr_.direct_addresses;

  if (core->config_.relay_transport && !core->config_.relay_urls.empty()) {
    auto [inbox_tx, inbox_rx] = make_queue<RelayDatagram>();
    auto [status_tx, status_rx] = make_queue<RelayStatus>();
    RelayContext ctx{ex, core->identity_, core->config_.relay_urls, core->config_.proxy_url, std::move(inbox_tx),
                     std::move(status_tx), {}};
    // Probes leave from the sockets QUIC uses, so that what a relay sees is
    // the address a peer can reach.
    ctx.send_udp = [weak = std::weak_ptr<EndpointCore>(core)](const SocketAddr& to, ByteSpan datagram) {
      auto c = weak.lock();
      if (!c) return;
      asio::post(c->strand_, [c, to, data = Bytes(datagram.begin(), datagram.end())] {
        if (!c->closed_) c->path_->send_to(Source::direct(to), data);
      });
    };
    auto transport = core->config_.relay_transport(std::move(ctx));
    if (transport.ok()) {
      core->relay_active_ = true;
      core->relay_status_ = (*transport)->status();
      // Posted before start() posts its own work, so on the strand the relay is attached before
      // the path starts.
      asio::post(core->strand_, [core, t = std::move(transport).value(), rx = std::move(inbox_rx)]() mutable {
        if (!core->closed_) core->path_->attach_relay(std::move(t), std::move(rx));
      });
      // Set before the loop is spawned; otherwise a close() in between could take a loop that has
      // not begun for one that has ended.
      core->relay_status_loop_running_ = true;
      asio::co_spawn(core->strand_, core->relay_status_loop(std::move(status_rx)),
                     asio::bind_cancellation_slot(core->relay_status_cancel_.slot(), asio::detached));
    } else {
      // The endpoint goes on without a relay. relay_active_ is set only on success, so online()
      // then asks for nothing but a direct address.
      diagf("relay client unavailable: ", transport.error().to_string());
    }
  }
  for (const auto& factory : core->config_.address_lookups) {
    auto made = factory(AddressLookupContext{ex, core->identity_, core->config_.relay_urls, core->config_.proxy_url});
    if (made.ok()) {
      core->lookups_.push_back(std::move(made).value());
    } else {
      diagf("address lookup unavailable: ", made.error().to_string());
    }
  }
  // refresh_addr publishes changes only, so the first address has to be published here.
  for (const auto& l : core->lookups_) l->publish(core->addr_);
  core->start();
  return core;
}

// Services write into one queue and the merge task filters it into the one returned. The local tx
// goes away on return, so the answers end once the services have let go of their senders. The
// merge also feeds the path, so answers help a dial whose caller does not read the returned queue.
QueueReceiver<EndpointAddr> EndpointCore::lookup(const EndpointId& id, Duration limit) {
  auto [tx, rx] = make_queue<EndpointAddr>();
  auto [out_tx, out_rx] = make_queue<EndpointAddr>();
  for (const auto& l : lookups_) l->lookup(id, limit, tx);
  asio::co_spawn(strand_, merge_lookup_answers(id, std::move(rx), std::move(out_tx)), asio::detached);
  return std::move(out_rx);
}

Task<void> EndpointCore::merge_lookup_answers(EndpointId id, QueueReceiver<EndpointAddr> answers,
                                              QueueSender<EndpointAddr> out) {
  auto self = shared_from_this();
  // Held until the services are done, so that what they find is still
  // known when the dial gets to it.
  auto peer = closed_ ? nullptr : path_->peer(id);
  while (auto found = co_await answers.next()) {
    // peer is null only if closed_ was already set at the start, and closed_ is not reset, so this
    // check also protects the dereference below. Skipping instead of returning drains the
    // remaining answers.
    if (closed_ || found->id != id) continue;
    std::erase_if(found->direct_addresses, [&](const SocketAddr& a) { return path_->is_own_address(a); });
    path_->add_addr_info(*peer, *found, now());
    diagf("found ", short_id(id), "...: relay ", found->relay_url.value_or("none"), ", ",
          found->direct_addresses.size(), " direct address(es)");
    out.push(std::move(*found));
  }
}

void EndpointCore::start() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->path_->start(*self);
    if (self->puncher_) self->puncher_->start();
    self->arm_rescan();
  });
}

// ---- connection bookkeeping ----

void EndpointCore::add_cid(const std::uint8_t* data, std::size_t len, const std::shared_ptr<ConnectionImpl>& c) {
  cids_[CidKey(data, len)] = c;
}

void EndpointCore::remove_cid(const std::uint8_t* data, std::size_t len) {
  cids_.erase(CidKey(data, len));
}

void EndpointCore::remove_connection(ConnectionImpl* c) {
  // A connection can be registered under several ids, and each must go, or later packets would
  // still be routed to it.
  for (const auto& cid : c->cids_) remove_cid(cid.data(), cid.size());
  std::erase_if(incoming_, [c](const auto& p) { return p.get() == c; });
  blocked_.erase(c);
  auto it = std::find_if(conns_.begin(), conns_.end(), [c](const auto& p) { return p.get() == c; });
  // Comes last because it may drop the last owner of c, which the steps above still use.
  if (it != conns_.end()) conns_.erase(it);
}

void EndpointCore::on_incoming_ready(ConnectionImpl* c) {
  if (handshaking_incoming_ > 0) --handshaking_incoming_;
  auto it = std::find_if(conns_.begin(), conns_.end(), [c](const auto& p) { return p.get() == c; });
  if (it == conns_.end()) return;
  std::shared_ptr<ConnectionImpl> conn = *it;
  // Oldest waiter first. If A was cancelled and B still waits, A is discarded and B gets the
  // connection; it joins incoming_ only when nobody is waiting.
  while (!accept_waiters_.empty()) {
    auto w = std::move(accept_waiters_.front());
    accept_waiters_.pop_front();
    if (!waiting(w)) continue;
    w->complete(conn->make_handle());
    return;
  }
  incoming_.push_back(std::move(conn));
}

void EndpointCore::on_incoming_failed(ConnectionImpl*) {
  if (handshaking_incoming_ > 0) --handshaking_incoming_;
}

// Holds bare pointers, used just as keys: on_writable compares them with conns_, and
// remove_connection takes them out.
void EndpointCore::note_blocked(ConnectionImpl* c) { blocked_.insert(c); }

// ---- datagrams ----

void EndpointCore::on_datagram(const Source& from, std::span<std::uint8_t> data, TimePoint t) {
  if (closed_) return;
  ngtcp2_version_cid vc{};
  // Short-header packets do not carry the length of their connection id, so the parser is told
  // kCidLen. Datagrams it cannot parse are dropped without an answer.
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return;
  auto it = cids_.find(CidKey(vc.dcid, vc.dcidlen));
  std::shared_ptr<ConnectionImpl> conn;
  if (it != cids_.end()) {
    conn = it->second;
  } else {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;  // not a client's first packet
    // These checks come before a connection exists, so a refused dialler leaves no state behind.
    if (!accepting_ || config_.alpns.empty() || handshaking_incoming_ >= kMaxHandshakingIncoming ||
        incoming_.size() >= kMaxQueuedIncoming) {
      refuse(from, data);
      return;
    }
    auto peer = path_->unidentified_peer(from, t);
    auto made = ConnectionImpl::make_server(shared_from_this(), std::move(peer), hd, t);
    if (!made.ok()) {
      diagf("incoming connection failed: ", made.error().to_string());
      return;
    }
    conn = std::move(made).value();
    // on_incoming_ready looks the connection up in conns_ and lowers the count, so both are
    // updated before the first packet is processed.
    conns_.insert(conn);
    ++handshaking_incoming_;
  }
  conn->on_packet(from, data, t);
  // The flag keeps the list free of duplicates: ten packets for one connection in a batch give one
  // entry and one after_batch call.
  if (!conn->touched_) {
    conn->touched_ = true;
    touched_.push_back(std::move(conn));
  }
}

void EndpointCore::on_discovery(const Source& from, ByteSpan data) {
  if (closed_) return;
  if (is_relay_discovery(data)) {
    // Address-discovery answers come straight from a relay over UDP, never
    // through a relay connection.
    if (from.kind == Source::Kind::Direct && path_->relay() != nullptr) path_->relay()->on_udp(from.addr, data);
    return;
  }
  // Without hole punching puncher_ is null and sealed messages are dropped.
  if (puncher_ && is_sealed_discovery(data)) puncher_->on_message(from, data, now());
}

void EndpointCore::refuse(const Source& from, std::span<const std::uint8_t> pkt) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
  static constexpr std::string_view kReason = "not accepting connections";
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  // The ids trade places: the client's source id becomes the destination of the reply, which is
  // how the client recognises it. No connection object is needed for this.
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      buf, sizeof buf, hd.version, &hd.scid, &hd.dcid, NGTCP2_CONNECTION_REFUSED,
      reinterpret_cast<const std::uint8_t*>(kReason.data()), kReason.size());
  if (n > 0) path_->send_to(from, ByteSpan(buf, static_cast<std::size_t>(n)));
}

void EndpointCore::on_batch_end(TimePoint t) {
  // Moved out first, so that a connection touched while this loop runs goes into a fresh list
  // instead of changing the one being walked.
  auto batch = std::move(touched_);
  touched_.clear();
  for (auto& c : batch) {
    c->touched_ = false;
    if (!closed_) c->after_batch(t);
  }
}

void EndpointCore::on_writable() {
  // While closing, room in the socket is what start_close was waiting for, so the teardown need
  // not wait for its timer.
  if (close_pending()) {
    finish_close();
    return;
  }
  // Emptied before flushing, because a flush that meets a full socket again calls note_blocked and
  // must find its entry kept for the next round.
  auto waiting_conns = std::move(blocked_);
  blocked_.clear();
  const TimePoint t = now();
  const auto conns = conns_;  // flushing may end a connection
  for (const auto& c : conns) {
    if (waiting_conns.count(c.get()) != 0) c->flush(t);
  }
}

// ---- operations ----

void EndpointCore::start_connect(EndpointAddr addr, std::string alpn, Duration limit,
                                 const Pending<Result<Connection>>& p,
                                 const std::shared_ptr<std::weak_ptr<ConnectionImpl>>& attempt) {
  // A redial arrives here through a post, and the caller may have cancelled in the meantime.
  if (!waiting(p)) return;
  if (closed_) return p->complete(Error("the endpoint is closed"));
  if (alpn.empty() || alpn.size() > 255) return p->complete(Error("an ALPN must be 1 to 255 bytes long"));
  const TimePoint t = now();
  // An address that leads back to this endpoint (a loopback address of a
  // ticket made on another computer, say) would only dial ourselves.
  std::erase_if(addr.direct_addresses, [&](const SocketAddr& a) { return path_->is_own_address(a); });
  auto peer = path_->peer(addr.id);
  path_->add_addr_info(*peer, addr, t);
  // Tested after the own addresses are gone: a ticket listing nothing else, with no relay to use,
  // fails here at once instead of waiting out the limit.
  if (!path_->reachable(*peer)) {
    return p->complete(Error("no address to reach " + short_id(addr.id) + "..."));
  }
  auto made = ConnectionImpl::make_client(shared_from_this(), peer, addr.id, alpn, t);
  if (!made.ok()) return p->complete(std::move(made).error());
  auto conn = std::move(made).value();
  conns_.insert(conn);
  *attempt = conn;
  // The deadline is absolute so that redials share it: with a limit of 5 s, a refusal after 1 s
  // leaves about 4 s for the other addresses.
  conn->set_dial(ConnectionImpl::Dial{std::move(addr), std::move(alpn), t + limit, attempt});
  // Registered before the flush that sends the first packet, since a write error in that flush
  // already closes the connection and the waiter has to be known by then.
  conn->wait_handshake(p, limit);
  conn->flush(t);
}

bool EndpointCore::redial(const Pending<Result<Connection>>& p, ConnectionImpl::Dial dial, const SocketAddr& fault,
                          const Error& why) {
  // Returning false means that no new attempt was started and p is still open for the caller to
  // complete. With addresses A and B, a fault at A leads to a dial of B; a fault at B then empties
  // the list, and without a relay the dial is over.
  const TimePoint t = now();
  if (closed_ || t >= dial.deadline) return false;
  std::erase(dial.addr.direct_addresses, fault);
  auto peer = path_->peer(dial.addr.id);
  // The path remembers addresses per peer, so taking the address out of the dial alone would leave
  // it a candidate for the next attempt.
  path_->forget_candidate(*peer, fault);
  if (dial.addr.direct_addresses.empty() && !path_->has_relay()) return false;
  diagf("dialling ", short_id(dial.addr.id), "...: ", fault.to_string(), " did not work (", why.to_string(),
        "); trying its other addresses");
  // Until the next attempt exists, a cancelled connect completes at once.
  *dial.attempt = {};
  asio::post(strand_, [self = shared_from_this(), p, dial = std::move(dial), t] {
    const auto left = std::chrono::duration_cast<Duration>(dial.deadline - t);
    self->start_connect(dial.addr, dial.alpn, left, p, dial.attempt);
  });
  return true;
}

void EndpointCore::start_accept(const Pending<Result<Connection>>& p) {
  if (closed_) return p->complete(Error("the endpoint is closed"));
  accepting_ = true;
  while (!incoming_.empty()) {
    auto c = std::move(incoming_.front());
    incoming_.pop_front();
    // A queued connection may have ended while it waited, so it is skipped and the next one is
    // tried.
    if (c->state() != ConnectionImpl::State::Established) continue;
    return p->complete(c->make_handle());
  }
  // Reached only with incoming_ empty, and on_incoming_ready queues only when no accept is
  // waiting, so connections and live waiters do not pile up side by side.
  accept_waiters_.push_back(p);
}

void EndpointCore::cancel_accept(const Pending<Result<Connection>>& p) {
  p->complete(Error("accept cancelled"));
  std::erase(accept_waiters_, p);
}

void EndpointCore::start_accepting() {
  if (!closed_) accepting_ = true;
}

void EndpointCore::stop_accepting() {
  accepting_ = false;
  for (auto& w : accept_waiters_) {
    if (waiting(w)) w->complete(Error("the endpoint stopped accepting connections"));
  }
  accept_waiters_.clear();
  // Moved out before closing, because remove_connection edits incoming_ and would disturb a loop
  // over it.
  auto queued = std::move(incoming_);
  incoming_.clear();
  for (auto& c : queued) c->close_app(0, "not accepted");
}

bool EndpointCore::online() const {
  // Takes the lock itself, so callers must have released addr_mu_ first, as refresh_addr does.
  std::lock_guard lock(addr_mu_);
  if (addr_.direct_addresses.empty()) return false;
  return !relay_active_ || relay_status_.connected;
}

void EndpointCore::start_wait_online(Duration limit, const Pending<Status>& p) {
  if (closed_) return p->complete(Error("the endpoint is closed"));
  if (online()) return p->complete(ok());
  online_waiters_.push_back(p);
  auto timer = std::make_shared<asio::steady_timer>(strand_, limit);
  // The handler owns the timer, which would otherwise be destroyed on return and cancel the wait.
  // It is not cancelled on success: it fires later, finds p completed and does nothing.
  timer->async_wait([timer, p, limit](boost::system::error_code) {
    if (waiting(p)) p->complete(Error("the endpoint did not come online within " + ms_text(limit)));
  });
}

EndpointAddr EndpointCore::addr_snapshot() const {
  std::lock_guard lock(addr_mu_);
  return addr_;
}

AddrWatch EndpointCore::watch_addr() {
  auto [tx, rx] = make_queue<EndpointAddr>();
  // The snapshot and the registration happen under one lock, so no change can fall between current
  // and the first queued one.
  std::lock_guard lock(addr_mu_);
  AddrWatch w{addr_, std::move(rx)};
  // closed_flag is set before finish_close clears the watchers under this lock, so a late caller
  // is not added to a list nobody will clear. Its sender is dropped and its queue ends at once.
  if (!closed_flag) addr_watchers_.push_back(std::move(tx));
  return w;
}

NetReportWatch EndpointCore::watch_net_report() {
  auto [tx, rx] = make_queue<NetReport>();
  std::lock_guard lock(addr_mu_);
  NetReportWatch w{report_, std::move(rx)};
  if (!closed_flag) report_watchers_.push_back(std::move(tx));
  return w;
}

void EndpointCore::refresh_addr() {
  std::vector<SocketAddr> local = path_->local_addresses();
  if (local != last_local_) {
    // Another network: measure it afresh.
    last_local_ = local;
    if (path_->relay() != nullptr) path_->relay()->network_changed();
  }
  std::vector<SocketAddr> direct = std::move(local);
  for (const SocketAddr& a : relay_status_.public_addrs) {
    // Only what another computer could use (a relay on this very machine
    // sees a loopback address).
    if (a.is_loopback() || a.is_link_local() || a.is_unspecified() || a.port == 0) continue;
    if (std::find(direct.begin(), direct.end(), a) == direct.end()) direct.push_back(a);
  }
  // Sorted so that the same addresses reported in another order compare equal below and are not
  // announced again.
  std::sort(direct.begin(), direct.end());
  EndpointAddr next{identity_->id(), relay_status_.home_url, std::move(direct)};
  {
    std::lock_guard lock(addr_mu_);
    if (next == addr_) return;
    addr_ = next;
    for (auto& w : addr_watchers_) w.push(next);
  }
  // Outside the lock: services are foreign code, and online() below needs the mutex itself.
  for (const auto& l : lookups_) l->publish(next);
  if (online()) {
    for (auto& w : online_waiters_) {
      if (waiting(w)) w->complete(ok());
    }
    online_waiters_.clear();
  }
}

void EndpointCore::arm_rescan() {
  rescan_timer_.expires_after(kRescanInterval);
  // The waiting handler holds a strong reference, so the core stays alive until finish_close
  // cancels the timer; the cancelled wait then arrives with ec set and does not arm another.
  rescan_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed_) return;
    self->refresh_addr();
    self->arm_rescan();
  });
}

Task<void> EndpointCore::relay_status_loop(QueueReceiver<RelayStatus> statuses) {
  auto self = shared_from_this();
  // Clears the flag on every way out, including cancellation, because Endpoint::close polls it.
  // self is declared first and so destroyed last, which keeps the flag's owner alive until then.
  struct Done {
    std::atomic<bool>& running;
    ~Done() { running = false; }
  } done{relay_status_loop_running_};
  while (auto s = co_await statuses.next()) {
    if (closed_) co_return;
    relay_status_ = *s;
    if (s->report) {
      std::lock_guard lock(addr_mu_);
      // A status may repeat a known report, and watchers are told only of a different one. A
      // status without a report leaves the stored one in place.
      if (report_ != s->report) {
        report_ = s->report;
        for (auto& w : report_watchers_) w.push(*report_);
      }
    }
    refresh_addr();
    // Repeated here because a relay can connect without changing the address; refresh_addr then
    // returns early and wakes nobody.
    if (online()) {
      for (auto& w : online_waiters_) {
        if (waiting(w)) w->complete(ok());
      }
      online_waiters_.clear();
    }
  }
}

// ---- closing ----

void EndpointCore::start_close(Duration limit, const Pending<bool>& p) {
  // A call after the teardown completes at once, and one during it just joins the waiters. Only
  // the first call gets past the closed_ check and does the work.
  if (close_finished_) return p->complete(true);
  close_waiters_.push_back(p);
  if (closed_) return;
  closed_ = true;
  closed_flag = true;
  accepting_ = false;
  for (auto& w : accept_waiters_) {
    if (waiting(w)) w->complete(Error("the endpoint is closed"));
  }
  accept_waiters_.clear();
  for (auto& w : online_waiters_) {
    if (waiting(w)) w->complete(Error("the endpoint is closed"));
  }
  online_waiters_.clear();
  // Iterates over a copy, as closing a connection may remove it from conns_.
  auto conns = conns_;
  for (const auto& c : conns) c->close_app(0, "endpoint closed");
  if (!path_->blocked()) {
    finish_close();
    return;
  }
  // Let the close packets leave, within the limit.
  close_timer_.expires_after(limit);
  // The error code is ignored on purpose: when finish_close cancels this timer, the handler calls
  // it again and close_finished_ makes that a no-op.
  close_timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->finish_close(); });
}

bool EndpointCore::close_pending() const { return closed_ && !close_finished_; }

void EndpointCore::close_now() {
  // The completion is a throwaway that nobody awaits. If a close() is already waiting for its
  // packets, the next line ends that wait and completes its callers too.
  start_close(Duration::zero(), std::make_shared<Completion<bool>>());
  finish_close();
}

void EndpointCore::finish_close() {
  if (close_finished_) return;
  close_finished_ = true;
  close_timer_.cancel();
  rescan_timer_.cancel();
  if (puncher_) puncher_->stop();
  for (const auto& l : lookups_) l->stop();
  relay_status_cancel_.emit(asio::cancellation_type::terminal);
  path_->close();
  // finalize may also lead to remove_connection, so the loop again walks a copy, which keeps the
  // connections alive until it ends.
  auto conns = conns_;
  for (const auto& c : conns) c->finalize();
  conns_.clear();
  cids_.clear();
  incoming_.clear();
  touched_.clear();
  blocked_.clear();
  {
    std::lock_guard lock(addr_mu_);
    // Dropping the senders ends the watchers' queues, which tells their readers that the endpoint
    // is gone.
    addr_watchers_.clear();
    report_watchers_.clear();
  }
  // Last, so that a caller resumed from close() finds the sockets closed and the connections
  // finalized.
  for (auto& w : close_waiters_) {
    if (waiting(w)) w->complete(true);
  }
  close_waiters_.clear();
}

}  // namespace zof::net::detail
