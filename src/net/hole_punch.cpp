#include "net/hole_punch.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/diag.hpp"

namespace zof::net {
namespace {

// Timer period while some peer exists, and while none does.
constexpr std::chrono::milliseconds kTickBusy{250};
constexpr std::chrono::seconds kTickIdle{2};
constexpr std::size_t kMaxPendingPings = 64;
constexpr std::size_t kMaxObserved = 4;
constexpr std::chrono::seconds kObservedLifetime{120};
// At most this many answers (pongs, pings back) per peer and second, and one
// call-me-maybe handled per kCallMeMaybeGap: enough for a round of 16
// candidates from each side, not enough to make us a useful reflector.
constexpr int kAnswersPerSecond = 64;
constexpr std::chrono::milliseconds kCallMeMaybeGap{200};
// A ping back to an address that pinged us, unless we pinged it this recently.
constexpr std::chrono::seconds kPingBackGap{1};

}  // namespace

HolePuncher::HolePuncher(Strand strand, std::shared_ptr<PathSocket> path, std::shared_ptr<const Identity> identity)
    : strand_(std::move(strand)), path_(std::move(path)), identity_(std::move(identity)), timer_(strand_) {}

void HolePuncher::start() {
  // A peer that starts going through the relay gets its first round at once,
  // not after an idle period.
  path_->on_relayed([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && !self->stopped_ && self->idle_) self->arm_timer(Duration::zero());
  });
  arm_timer(kTickIdle);
}

void HolePuncher::stop() {
  stopped_ = true;
  path_->on_relayed(nullptr);
  timer_.cancel();
  states_.clear();
}

void HolePuncher::arm_timer(Duration after) {
  if (stopped_) return;
  idle_ = after >= kTickIdle;
  timer_.expires_after(after);  // a wait still pending ends as aborted
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self || ec || self->stopped_) return;
    self->tick(std::chrono::steady_clock::now());
    self->arm_timer(self->path_->live_peers().empty() ? Duration(kTickIdle) : Duration(kTickBusy));
  });
}

HolePuncher::PeerState* HolePuncher::state_for(const std::shared_ptr<Peer>& p) {
  if (!p->id()) return nullptr;
  auto [it, fresh] = states_.try_emplace(*p->id());
  PeerState& st = it->second;
  if (!fresh && st.peer.lock() != p) st = PeerState{};  // a new peer record for that id
  st.peer = p;
  if (st.no_key) return nullptr;
  if (!st.key) {
    auto key = identity_->box_key(*p->id());
    if (!key.ok()) {
      diagf("path discovery with ", short_id(*p->id()), " impossible: ", key.error().to_string());
      st.no_key = true;
      return nullptr;
    }
    st.key.emplace(std::move(key).value());
  }
  return &st;
}

void HolePuncher::tick(TimePoint now) {
  if (stopped_) return;
  std::erase_if(states_, [](const auto& kv) { return kv.second.peer.expired(); });
  std::erase_if(observed_, [&](const auto& o) { return now - o.second > kObservedLifetime; });
  if (!path_->has_relay()) return;  // no way to send a call-me-maybe
  for (const auto& p : path_->live_peers()) {
    if (!p->id()) continue;
    PeerState* st = state_for(p);
    if (st == nullptr) continue;
    std::erase_if(st->pings, [&](const SentPing& s) { return now - s.at > kPingLifetime; });
    if (path_->trusted_direct(*p, now)) {
      // Should it fail later, the relay takes over and a burst starts at once.
      st->burst_left = kBurstRounds;
      st->next_round = now;
      if (now - p->best_last_rx_ < kKeepAliveIdle) {
        st->unanswered_keepalives = 0;
      } else if (now - st->last_keepalive >= kKeepAliveGap) {
        if (st->unanswered_keepalives >= kDeadAfterPings) {
          diagf("direct path to ", short_id(*p->id()), " at ", p->best_->to_string(),
                " stopped answering; back to the relay");
          ++counters_.paths_lost;
          st->unanswered_keepalives = 0;
          path_->distrust_direct(*p);
        } else {
          st->last_keepalive = now;
          ++st->unanswered_keepalives;
          ping(*p, *st, *p->best_, now);
        }
      }
      if (path_->trusted_direct(*p, now)) continue;
    }
    if (p->selected() != PathKind::Relayed || now < st->next_round) continue;
    round(*p, *st, now);
    if (st->burst_left > 0) --st->burst_left;
    st->next_round = now + (st->burst_left > 0 ? std::chrono::duration_cast<Duration>(kBurstInterval)
                                               : std::chrono::duration_cast<Duration>(kSlowInterval));
  }
}

std::vector<SocketAddr> HolePuncher::own_candidates() const {
  std::vector<SocketAddr> out;
  auto add = [&](const SocketAddr& a) {
    if (out.size() < kMaxCallMeMaybeAddrs && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  if (path_->relay() != nullptr) {
    for (const auto& a : path_->relay()->status().public_addrs) add(a);
  }
  for (const auto& o : observed_) add(o.first);
  for (const auto& a : path_->local_addresses()) add(a);
  return out;
}

void HolePuncher::round(Peer& p, PeerState& st, TimePoint now) {
  auto own = own_candidates();
  if (!own.empty()) {
    auto sealed = seal_disco(*st.key, identity_->id(), DiscoCallMeMaybe{std::move(own)});
    if (sealed.ok()) {
      path_->send_relayed(p, *sealed);
      ++counters_.call_me_maybe_out;
    }
  }
  for (const auto& c : p.candidates_) ping(p, st, c.addr, now);
}

void HolePuncher::ping(Peer& p, PeerState& st, const SocketAddr& to, TimePoint now) {
  if (path_->is_own_address(to)) return;
  SentPing sent{{}, to, now};
  randombytes_buf(sent.tx.data(), sent.tx.size());
  auto sealed = seal_disco(*st.key, identity_->id(), DiscoPing{sent.tx});
  if (!sealed.ok()) return;
  if (st.pings.size() >= kMaxPendingPings) st.pings.pop_front();
  st.pings.push_back(sent);
  path_->send_to(Source::direct(to), *sealed);
  ++counters_.pings_out;
}

bool HolePuncher::pinged_recently(const PeerState& st, const SocketAddr& to, TimePoint now) const {
  return std::any_of(st.pings.begin(), st.pings.end(),
                     [&](const SentPing& s) { return s.to == to && now - s.at < kPingBackGap; });
}

bool HolePuncher::answer_allowed(PeerState& st, TimePoint now) {
  if (now - st.answer_window >= std::chrono::seconds(1)) {
    st.answer_window = now;
    st.answers_in_window = 0;
  }
  return st.answers_in_window++ < kAnswersPerSecond;
}

void HolePuncher::add_candidate(Peer& p, const SocketAddr& a) {
  if (path_->is_own_address(a)) return;
  if (std::any_of(p.candidates_.begin(), p.candidates_.end(), [&](const Peer::Candidate& c) { return c.addr == a; })) {
    return;
  }
  // Learned long ago as far as sending goes: the pings probe it, and QUIC's
  // packets are not copied to it while the relay carries them.
  p.insert_candidate(a, TimePoint{});
}

void HolePuncher::note_observed(const SocketAddr& a, TimePoint now) {
  for (auto& o : observed_) {
    if (o.first == a) {
      o.second = now;
      return;
    }
  }
  if (observed_.size() >= kMaxObserved) observed_.pop_front();
  observed_.emplace_back(a, now);
}

void HolePuncher::on_message(const Source& from, ByteSpan datagram, TimePoint now) {
  if (stopped_) return;
  auto sender = peek_disco_sender(datagram);
  if (!sender.ok()) {
    ++counters_.refused;
    return;
  }
  // Through a relay the sender is who the relay says it is.
  if (from.kind == Source::Kind::Relay && from.relay_peer != *sender) {
    ++counters_.refused;
    return;
  }
  auto p = path_->find_peer(*sender);
  PeerState* st = p ? state_for(p) : nullptr;
  if (st == nullptr) {
    ++counters_.refused;
    return;
  }
  auto message = open_disco(*st->key, datagram);
  if (!message.ok()) {
    ++counters_.refused;
    return;
  }
  if (const auto* ping_in = std::get_if<DiscoPing>(&*message)) {
    // Through the relay a ping would only measure the relay: not used.
    if (from.kind != Source::Kind::Direct || !answer_allowed(*st, now)) {
      ++counters_.refused;
      return;
    }
    ++counters_.pings_in;
    auto pong = seal_disco(*st->key, identity_->id(), DiscoPong{ping_in->tx, from.addr});
    if (pong.ok()) {
      path_->send_to(from, *pong);
      ++counters_.pongs_out;
    }
    // Their packet got through to us; ours back to that address proves the
    // other direction.
    add_candidate(*p, from.addr);
    if (!path_->trusted_direct(*p, now) && !pinged_recently(*st, from.addr, now)) ping(*p, *st, from.addr, now);
    return;
  }
  if (const auto* pong = std::get_if<DiscoPong>(&*message)) {
    auto it = std::find_if(st->pings.begin(), st->pings.end(), [&](const SentPing& s) {
      return from.kind == Source::Kind::Direct && s.tx == pong->tx && s.to == from.addr;
    });
    if (it == st->pings.end()) {
      ++counters_.refused;
      return;
    }
    st->pings.erase(it);
    ++counters_.pongs_in;
    st->unanswered_keepalives = 0;
    note_observed(pong->observed, now);
    // A working path already in use stays; otherwise this one takes over.
    if (!path_->trusted_direct(*p, now) || p->best_ == from.addr) {
      if (!path_->trusted_direct(*p, now)) {
        ++counters_.paths_confirmed;
        diagf("direct path to ", short_id(*sender), " confirmed at ", from.addr.to_string());
      }
      path_->confirm_direct(*p, from.addr, now);
    }
    return;
  }
  const auto& cmm = std::get<DiscoCallMeMaybe>(*message);
  if (from.kind != Source::Kind::Relay || now - st->last_call_me_maybe_in < kCallMeMaybeGap) {
    ++counters_.refused;
    return;
  }
  st->last_call_me_maybe_in = now;
  ++counters_.call_me_maybe_in;
  if (path_->trusted_direct(*p, now)) return;
  for (const auto& a : cmm.addrs) add_candidate(*p, a);
  for (const auto& c : p->candidates_) {
    if (!pinged_recently(*st, c.addr, now) && answer_allowed(*st, now)) ping(*p, *st, c.addr, now);
  }
}

}  // namespace zof::net
