/*
 * Moves datagrams between one receiver and the network, over two UDP sockets and an optional
 * relay. Incoming traffic from all of them ends in dispatch, which splits discovery messages from
 * the rest by their magic. Batches for a peer go through send, which picks a direct or relayed
 * path from the peer's candidates, its best address and the time that address was last heard. What
 * a UDP socket cannot take at once is queued until it is writable, up to a limit. start must set
 * the receiver before traffic arrives, and close is final.
 */
#include "net/path_socket.hpp"

#include <algorithm>
#include <cstring>

#include "base/diag.hpp"
#include "net/udp_batch.hpp"

namespace zof::net {
namespace {

constexpr std::size_t kMaxQueuedBytes = 32u << 20;
constexpr int kReadCallsPerTurn = 16;
constexpr std::size_t kRelayBatch = 64;

}  // namespace

bool is_discovery_datagram(ByteSpan datagram) {
  return datagram.size() >= kDiscoveryMagic.size() &&
         std::equal(kDiscoveryMagic.begin(), kDiscoveryMagic.end(), datagram.begin());
}

bool is_relay_discovery(ByteSpan d) {
  return is_discovery_datagram(d) && d.size() > kDiscoveryMagic.size() &&
         d[kDiscoveryMagic.size()] >= kRelayDiscoveryFirst && d[kDiscoveryMagic.size()] <= kRelayDiscoveryLast;
}

std::string Source::to_string() const {
  return kind == Kind::Direct ? addr.to_string() : "relay:" + short_id(relay_peer);
}

PathSocket::PathSocket(Strand strand, Options options) : strand_(std::move(strand)), options_(options) {}

PathSocket::~PathSocket() = default;

SocketAddr PathSocket::local_synthetic() {
  std::array<std::uint8_t, 16> ip{};
  ip[0] = 0xfd;
  ip[15] = 1;
  return SocketAddr::v6(ip, 1);
}

SocketAddr PathSocket::synthetic_for(const EndpointId& id) {
  std::array<std::uint8_t, 16> ip{};
  ip[0] = 0xfd;
  // The same id gives the same address each time, so a peer that was forgotten and looked up again
  // keeps it. Only the first 15 bytes take part: ids that share them would share the address.
  std::copy(id.begin(), id.begin() + 15, ip.begin() + 1);
  return SocketAddr::v6(ip, 1);
}

SocketAddr PathSocket::next_synthetic() {
  std::array<std::uint8_t, 16> ip{};
  ip[0] = 0xfd;
  std::uint64_t n = next_synthetic_++;
  // Writes the counter big-endian into the last 8 bytes, so 0x0102 ends in 01 02; bytes 1 to 7
  // stay zero.
  for (int i = 15; i >= 8; --i, n >>= 8) ip[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
  return SocketAddr::v6(ip, 1);
}

Result<std::shared_ptr<PathSocket>> PathSocket::open(Strand strand, Options options) {
  std::shared_ptr<PathSocket> ps(new PathSocket(strand, options));
  UdpBatchSocket::Options uo{options.gso, options.gro, options.socket_buffer};
  asio::any_io_executor ex = strand;
  SocketAddr v4 = options.bind_v4.value_or(SocketAddr::v4({0, 0, 0, 0}, 0));
  if (!v4.is_v4()) return Error("IPv4 bind address " + v4.to_string() + " is not IPv4");
  ZOF_TRY(ps->v4_, UdpBatchSocket::open(ex, v4, uo));
  SocketAddr v6 = options.bind_v6.value_or(SocketAddr::v6({}, 0));
  if (v6.is_v4()) return Error("IPv6 bind address " + v6.to_string() + " is not IPv6");
  auto s6 = UdpBatchSocket::open(ex, v6, uo);
  // IPv4 had to succeed, IPv6 need not: its failure is an error only when the options name an IPv6
  // address to bind. Otherwise v6_ stays null, and code using it has to test for that.
  if (s6.ok()) {
    ps->v6_ = std::move(s6).value();
  } else if (options.bind_v6) {
    return std::move(s6).error();
  } else {
    diagf("no IPv6 socket (", s6.error().to_string(), "); continuing with IPv4 only");
  }
  return ps;
}

void PathSocket::start(Receiver& receiver) {
  // Kept as a plain pointer, so the receiver must live until reads have stopped.
  receiver_ = &receiver;
  if (v4_) arm_read(v4_.get());
  if (v6_) arm_read(v6_.get());
}

void PathSocket::arm_read(UdpBatchSocket* s) {
  // The wait fires once, so read_some has to arm it again. self keeps this object, and with it the
  // socket s points to, alive until the handler has run. A failed wait ends reading on that
  // socket.
  s->wait_readable([self = shared_from_this(), s](bool ok) {
    if (!ok || self->closed_) return;
    self->read_some(s);
  });
}

void PathSocket::read_some(UdpBatchSocket* s) {
  // One system call's worth of datagrams (up to a few hundred packets with
  // GRO), then let QUIC answer: acknowledging only after draining the whole
  // socket buffer would add milliseconds to every round trip.
  bool more = true;
  for (int call = 0; call < kReadCallsPerTurn && more && !closed_; ++call) {
    const TimePoint now = std::chrono::steady_clock::now();
    more = s->receive(
        [this, now](const SocketAddr& from, std::span<std::uint8_t> data) {
          ++counters_.datagrams_in;
          dispatch(Source::direct(from), data, now);
        },
        1);
    if (!closed_) receiver_->on_batch_end(now);
  }
  if (closed_) return;
  // Still more after 16 calls, so go to the back of the strand's queue; a drained socket waits for
  // readability instead.
  if (more) {
    // Let other work on the strand (timers, application calls) run in between.
    asio::post(strand_, [self = shared_from_this(), s] {
      if (!self->closed_) self->read_some(s);
    });
  } else {
    arm_read(s);
  }
}

void PathSocket::dispatch(const Source& from, std::span<std::uint8_t> data, TimePoint now) {
  if (is_discovery_datagram(data)) {
    ++counters_.discovery_in;
    receiver_->on_discovery(from, data);
    return;
  }
  receiver_->on_datagram(from, data, now);
}

void PathSocket::attach_relay(std::shared_ptr<RelayTransport> transport, QueueReceiver<RelayDatagram> inbox) {
  relay_ = std::move(transport);
  // The loop runs on the strand like the socket handlers, so they need no lock between them.
  // Binding it to relay_cancel_ lets close end it while it waits on an empty inbox.
  asio::co_spawn(strand_, relay_loop(std::move(inbox)),
                 asio::bind_cancellation_slot(relay_cancel_.slot(), asio::detached));
}

Task<void> PathSocket::relay_loop(QueueReceiver<RelayDatagram> inbox) {
  auto self = shared_from_this();
  for (;;) {
    auto first = co_await inbox.next();
    if (!first || closed_) co_return;
    const TimePoint now = std::chrono::steady_clock::now();
    std::optional<RelayDatagram> d = std::move(first);
    for (std::size_t n = 0; d && n < kRelayBatch && !closed_; ++n) {
      ++counters_.relay_in;
      dispatch(Source::relay(d->source), std::span<std::uint8_t>(d->data), now);
      d = inbox.try_pop();
    }
    if (closed_) co_return;
    receiver_->on_batch_end(now);
  }
}

void PathSocket::close() {
  if (closed_) return;
  // Set before anything is cancelled, so that handlers which still run during or after the
  // teardown return early. Data still queued is dropped, not flushed.
  closed_ = true;
  relayed_hook_ = nullptr;
  relay_cancel_.emit(asio::cancellation_type::terminal);
  if (relay_) relay_->stop();
  if (v4_) v4_->close();
  if (v6_) v6_->close();
  queued_.clear();
  queued_bytes_ = 0;
}

std::vector<SocketAddr> PathSocket::bound_addresses() const {
  std::vector<SocketAddr> out;
  if (v4_) out.push_back(v4_->local());
  if (v6_) out.push_back(v6_->local());
  return out;
}

namespace {

// Every address of an interface that is up, of the given families.
std::vector<SocketAddr> interface_addresses(bool v4, bool v6) {
  std::vector<SocketAddr> out;
  for (const auto& i : net::interface_addresses()) {
    if ((i.addr.is_v4() && v4) || (!i.addr.is_v4() && v6)) out.push_back(i.addr);
  }
  return out;
}

}  // namespace

std::vector<SocketAddr> PathSocket::local_addresses() const {
  std::vector<SocketAddr> out;
  const bool v4_any = v4_ && v4_->local().is_unspecified();
  const bool v6_any = v6_ && v6_->local().is_unspecified();
  // A socket bound to a specific address reports just that, even loopback; the filter below
  // applies to the interface addresses that stand in for an unspecified one.
  if (v4_ && !v4_any) out.push_back(v4_->local());
  if (v6_ && !v6_any) out.push_back(v6_->local());
  // Loopback names this computer to whoever dials it, so on another computer
  // it would reach that computer's own endpoint; a link-local address needs
  // the interface it belongs to, which an address on its own cannot say.
  for (SocketAddr a : interface_addresses(v4_any, v6_any)) {
    if (a.is_loopback() || a.is_link_local()) continue;
    a.port = a.is_v4() ? v4_->local().port : v6_->local().port;
    out.push_back(a);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool PathSocket::is_own_address(const SocketAddr& a) const {
  const UdpBatchSocket* s = a.is_v4() ? v4_.get() : v6_.get();
  if (s == nullptr || s->local().port != a.port) return false;
  const SocketAddr bound = s->local();
  // A specific bind matches its own IP, and two loopback addresses count as equal. An unspecified
  // bind receives on all interfaces, so the address is looked up among them.
  if (!bound.is_unspecified()) return a.ip == bound.ip || (a.is_loopback() && bound.is_loopback());
  if (a.is_unspecified() || a.is_loopback()) return true;
  const auto locals = interface_addresses(a.is_v4(), !a.is_v4());
  return std::any_of(locals.begin(), locals.end(), [&](const SocketAddr& l) { return l.ip == a.ip; });
}

bool PathSocket::gso_enabled() const { return v4_ && v4_->gso_enabled(); }
bool PathSocket::gro_enabled() const { return v4_ && v4_->gro_enabled(); }

// ---- peers ----

std::shared_ptr<Peer> PathSocket::peer(const EndpointId& id) {
  // The table holds weak references, so a peer lives only as long as somebody else holds it. An
  // expired slot is filled again with a new Peer.
  auto& slot = by_id_[id];
  if (auto p = slot.lock()) return p;
  auto p = std::make_shared<Peer>();
  p->id_ = id;
  p->synthetic_ = synthetic_for(id);
  slot = p;
  // Forget peers nobody uses any more.
  for (auto it = by_id_.begin(); it != by_id_.end();) {
    it = it->second.expired() ? by_id_.erase(it) : std::next(it);
  }
  return p;
}

std::shared_ptr<Peer> PathSocket::unidentified_peer(const Source& first, TimePoint now) {
  if (first.kind == Source::Kind::Relay) return peer(first.relay_peer);
  // Not entered in by_id_, since no id is known yet; identify does that later. Over a relay the id
  // comes with the source, so the ordinary peer is used.
  auto p = std::make_shared<Peer>();
  p->synthetic_ = next_synthetic();
  p->candidates_.push_back(Peer::Candidate{first.addr, now, {}, false});
  return p;
}

// Ties a peer to a proven id and returns the object to use from then on. That may not be p: if the
// id already has a live peer, what p learned is merged into it and p stays out of the table.
std::shared_ptr<Peer> PathSocket::identify(const std::shared_ptr<Peer>& p, const EndpointId& id) {
  if (p->id_ == id) return p;
  if (!p->id_) {
    auto existing = by_id_[id].lock();
    if (!existing) {
      p->id_ = id;
      by_id_[id] = p;
      return p;
    }
    // Merge what the dialler's own packets taught us into the known peer.
    for (const auto& c : p->candidates_) {
      auto it = std::find_if(existing->candidates_.begin(), existing->candidates_.end(),
                             [&](const Peer::Candidate& e) { return e.addr == c.addr; });
      if (it == existing->candidates_.end()) {
        if (existing->candidates_.size() < Peer::kMaxCandidates) existing->candidates_.push_back(c);
      } else {
        it->confirmed = it->confirmed || c.confirmed;
        it->last_authenticated = std::max(it->last_authenticated, c.last_authenticated);
      }
    }
    if (p->best_ && (!existing->best_ || p->best_last_rx_ > existing->best_last_rx_)) {
      existing->best_ = p->best_;
      existing->best_last_rx_ = p->best_last_rx_;
    }
    return existing;
  }
  // The relay vouched for another id than the handshake proved: keep them apart.
  return peer(id);
}

void PathSocket::add_addr_info(Peer& p, const EndpointAddr& addr, TimePoint now) {
  if (addr.relay_url && !addr.relay_url->empty()) p.relay_url_ = addr.relay_url;
  for (const auto& a : addr.direct_addresses) {
    auto it = std::find_if(p.candidates_.begin(), p.candidates_.end(),
                           [&](const Peer::Candidate& c) { return c.addr == a; });
    if (it != p.candidates_.end()) {
      if (!it->confirmed) it->learned = now;  // probe it again
      continue;
    }
    p.insert_candidate(a, now);
  }
}

bool Peer::insert_candidate(const SocketAddr& a, TimePoint learned) {
  if (candidates_.size() >= kMaxCandidates) {
    // Makes room by dropping the first unconfirmed candidate, the one longest in the list. When
    // all are confirmed the new address is refused, and add_addr_info goes on without it.
    auto victim = std::find_if(candidates_.begin(), candidates_.end(), [](const Candidate& c) { return !c.confirmed; });
    if (victim == candidates_.end()) return false;
    candidates_.erase(victim);
  }
  candidates_.push_back(Candidate{a, learned, {}, false});
  return true;
}

void PathSocket::note_authenticated(Peer& p, const Source& from, TimePoint now) {
  if (from.kind != Source::Kind::Direct) return;
  auto it = std::find_if(p.candidates_.begin(), p.candidates_.end(),
                         [&](const Peer::Candidate& c) { return c.addr == from.addr; });
  // Also true when there is no best address, so the first authenticated packet can set one.
  const bool best_quiet = !p.best_ || now - p.best_last_rx_ > kRebindQuiet;
  if (it == p.candidates_.end()) {
    // An address we never sent to. Only a silent confirmed path (NAT
    // rebinding) lets QUIC packets alone move us there.
    if (!best_quiet) return;
    // Unlike insert_candidate this may drop a confirmed entry: the new address becomes the best
    // one and must have a place.
    if (p.candidates_.size() >= Peer::kMaxCandidates) p.candidates_.erase(p.candidates_.begin());
    p.candidates_.push_back(Peer::Candidate{from.addr, now, now, true});
    p.best_ = from.addr;
    p.best_last_rx_ = now;
    return;
  }
  it->confirmed = true;
  it->last_authenticated = now;
  // A best address that is still heard is not displaced by a packet from another candidate; with
  // both alive, the path would flip back and forth. Silence longer than kRebindQuiet lets the
  // other take over.
  if (p.best_ == from.addr || best_quiet) {
    p.best_ = from.addr;
    p.best_last_rx_ = now;
  }
}

void PathSocket::forget_candidate(Peer& p, const SocketAddr& addr) {
  std::erase_if(p.candidates_, [&](const Peer::Candidate& c) { return c.addr == addr; });
  if (p.best_ == addr) p.best_.reset();
}

bool PathSocket::reachable(const Peer& p) const {
  return !p.candidates_.empty() || p.best_ || (relay_ != nullptr && p.id_);
}

void PathSocket::confirm_direct(Peer& p, const SocketAddr& addr, TimePoint now) {
  add_addr_info(p, EndpointAddr{p.id_.value_or(EndpointId{}), std::nullopt, {addr}}, now);
  for (auto& c : p.candidates_) {
    if (c.addr == addr) {
      c.confirmed = true;
      c.last_authenticated = now;
    }
  }
  p.best_ = addr;
  p.best_last_rx_ = now;
}

// Backdates the last reception instead of clearing best_: send then prefers the relay but can
// still fall back on the address without one, and note_authenticated may replace it at once.
void PathSocket::distrust_direct(Peer& p) { p.best_last_rx_ = TimePoint{}; }

bool PathSocket::trusted_direct(const Peer& p, TimePoint now) const {
  return p.best_ && now - p.best_last_rx_ < kDirectTrust;
}

std::vector<std::shared_ptr<Peer>> PathSocket::live_peers() const {
  std::vector<std::shared_ptr<Peer>> out;
  for (const auto& [id, weak] : by_id_) {
    if (auto p = weak.lock()) out.push_back(std::move(p));
  }
  return out;
}

std::shared_ptr<Peer> PathSocket::find_peer(const EndpointId& id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second.lock();
}

// ---- sending ----

UdpBatchSocket* PathSocket::socket_for(const SocketAddr& dest) {
  return dest.is_v4() ? v4_.get() : v6_.get();
}

PathSocket::SendResult PathSocket::send(Peer& p, ByteSpan batch, std::size_t segment, TimePoint now) {
  if (closed_) return SendResult::NoPath;
  if (segment == 0) segment = batch.size();
  // Order of preference: a best address heard within kDirectTrust, the relay, a best address gone
  // quiet, then every candidate at once.
  if (trusted_direct(p, now)) {
    send_direct(*p.best_, batch, segment);
    p.selected_ = PathKind::Direct;
  } else if (relay_ && p.id_) {
    const std::string_view url = p.relay_url_ ? std::string_view(*p.relay_url_) : std::string_view();
    relay_->send_batch(*p.id_, url, batch, segment);
    if (!batch.empty()) counters_.relay_out += (batch.size() + segment - 1) / segment;
    for (const auto& c : p.candidates_) {
      // While relayed, candidates learned within kProbeWindow get a copy of each batch too, so
      // that a working address can show itself. The peer may therefore receive a packet more than
      // once.
      if (now - c.learned < kProbeWindow) send_direct(c.addr, batch, segment);
    }
    const bool newly_relayed = p.selected_ != PathKind::Relayed;
    p.selected_ = PathKind::Relayed;
    // Called on the change to relayed, not per batch, and after selected_ is set, so the hook sees
    // the new state.
    if (newly_relayed && relayed_hook_) relayed_hook_();
  } else if (p.best_) {
    send_direct(*p.best_, batch, segment);
    p.selected_ = PathKind::Direct;
  } else if (!p.candidates_.empty()) {
    for (const auto& c : p.candidates_) send_direct(c.addr, batch, segment);
    p.selected_ = PathKind::Direct;
  } else {
    return SendResult::NoPath;
  }
  // Blocked does not ask for the batch again: what the socket did not take is queued, or dropped
  // at the limit. It covers the queues of all peers, and on_writable follows once they are empty.
  return blocked() ? SendResult::Blocked : SendResult::Sent;
}

void PathSocket::send_direct(const SocketAddr& dest, ByteSpan batch, std::size_t segment) {
  UdpBatchSocket* s = socket_for(dest);
  if (s == nullptr) return;  // no socket of that family: as if lost
  // Rounded up: 3000 bytes in segments of 1200 are 3 datagrams. Counted before sending, so queued
  // and dropped ones are included.
  const std::size_t datagrams = (batch.size() + segment - 1) / segment;
  counters_.datagrams_out += datagrams;
  auto& q = queued_[s];
  std::size_t sent = 0;
  // With data already waiting, new data must go behind it or it would overtake.
  if (q.empty()) sent = s->send(dest, batch, segment);
  if (sent >= batch.size()) return;
  if (queued_bytes_ + batch.size() - sent > kMaxQueuedBytes) {
    ++counters_.dropped_out;
    return;
  }
  q.push_back(Queued{dest, Bytes(batch.begin() + static_cast<std::ptrdiff_t>(sent), batch.end()), segment});
  queued_bytes_ += batch.size() - sent;
  arm_writable(s);
}

void PathSocket::send_to(const Source& to, ByteSpan datagram) {
  if (closed_) return;
  if (to.kind == Source::Kind::Direct) {
    send_direct(to.addr, datagram, datagram.size());
  } else if (relay_) {
    relay_->send(to.relay_peer, {}, datagram);
    ++counters_.relay_out;
  }
}

void PathSocket::send_relayed(Peer& p, ByteSpan datagram) {
  if (closed_ || !relay_ || !p.id_) return;
  relay_->send(*p.id_, p.relay_url_ ? std::string_view(*p.relay_url_) : std::string_view(), datagram);
  ++counters_.relay_out;
}

bool PathSocket::blocked() const {
  return std::any_of(queued_.begin(), queued_.end(), [](const auto& kv) { return !kv.second.empty(); });
}

void PathSocket::arm_writable(UdpBatchSocket* s) {
  bool& armed = write_armed_[s];
  // One wait per socket at a time; the handler clears the flag first so that drain_queue can arm
  // the next.
  if (armed) return;
  armed = true;
  s->wait_writable([self = shared_from_this(), s](bool ok) {
    self->write_armed_[s] = false;
    if (!ok || self->closed_) return;
    self->drain_queue(s);
  });
}

void PathSocket::drain_queue(UdpBatchSocket* s) {
  auto& q = queued_[s];
  while (!q.empty()) {
    Queued& item = q.front();
    const std::size_t sent = s->send(item.dest, item.data, item.segment);
    queued_bytes_ -= std::min(queued_bytes_, sent);
    // The unsent rest stays at the front, so the order holds, and the next wait picks it up.
    if (sent < item.data.size()) {
      item.data.erase(item.data.begin(), item.data.begin() + static_cast<std::ptrdiff_t>(sent));
      arm_writable(s);
      return;
    }
    q.pop_front();
  }
  // Both sockets' queues must be empty, since send reports Blocked while either holds data.
  if (!blocked() && receiver_ != nullptr) receiver_->on_writable();
}

}  // namespace zof::net
