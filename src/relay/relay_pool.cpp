/*
 * Keeps one client per configured relay, picks a connected one as home, and routes each outgoing
 * datagram to the client for its destination's relay. State changes of set members and the settle
 * timer all lead to update_locked(), which chooses again and reports the status only when it
 * differs from the last report. Entries are keyed by normalised host and port, while set_keys_
 * fixes the order that home_ indexes. The mutex guards this state and stays held while the event,
 * status and listener callbacks run.
 */
#include "relay/relay_pool.hpp"

#include <algorithm>

#include "base/diag.hpp"

namespace zof::relay {

using Clock = std::chrono::steady_clock;

std::optional<std::size_t> choose_home(const std::vector<HomeCandidate>& c, std::optional<std::size_t> current,
                                       bool settled) {
  // A connected home wins even over a faster rival: with the home at 80 ms and another relay at 20
  // ms, the home stays.
  if (current && *current < c.size() && c[*current].connected) return current;
  // Only the first choice waits. A relay that is connected but not yet measured holds it back just
  // like one still dialling; a failed one does not.
  if (!current && !settled) {
    for (const auto& x : c) {
      if (!(x.connected && x.latency) && !x.failed) return current;
    }
  }
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (!c[i].connected) continue;
    if (!best) {
      best = i;
      continue;
    }
    // With connected relays at none, 40 ms, 25 ms and 25 ms, best moves from index 0 to 1 to 2.
    // The strict comparison leaves the tie with the earlier relay.
    const auto& b = c[*best];
    // Measured beats unmeasured; then the lower round trip; then set order.
    if (c[i].latency && (!b.latency || *c[i].latency < *b.latency)) best = i;
  }
  // With nothing connected the old index is returned, so once a home exists it is never unset;
  // update_locked() reports it as disconnected.
  return best ? best : current;
}

// Only host and port enter the key, so a URL without a port and one that names 443 or adds a path
// share one client.
Result<std::string> relay_key(std::string_view url) {
  ZOF_TRY(HostPort hp, parse_relay_url(url));
  return hp.authority();
}

Result<std::shared_ptr<RelayPool>> RelayPool::create(asio::any_io_executor ex, PoolOptions options,
                                                     EventHandler on_event, StatusHandler on_status) {
  std::shared_ptr<RelayPool> pool(
      new RelayPool(std::move(ex), std::move(options), std::move(on_event), std::move(on_status)));
  // A URL that does not parse is logged and skipped, and a repeated key is ignored, so set_keys_
  // holds no duplicates. A client that cannot be created fails the whole pool.
  for (const auto& url : pool->options_.urls) {
    auto key = relay_key(url);
    if (!key.ok()) {
      diagf("ignoring relay ", url, ": ", key.error().to_string());
      continue;
    }
    if (pool->entries_.count(*key)) continue;
    ZOF_TRY(auto client, pool->make_client(url));
    pool->entries_[*key] = Entry{url, std::move(client), true, {}, 0};
    pool->set_keys_.push_back(*key);
  }
  if (pool->set_keys_.empty()) return Error("no usable relay URL");
  return pool;
}

RelayPool::RelayPool(asio::any_io_executor ex, PoolOptions options, EventHandler on_event, StatusHandler on_status)
    : ex_(std::move(ex)), options_(std::move(options)), on_event_(std::move(on_event)),
      on_status_(std::move(on_status)), settle_timer_(ex_) {}

RelayPool::~RelayPool() = default;

Result<std::shared_ptr<RelayClient>> RelayPool::make_client(const std::string& url) {
  ClientOptions o = options_.client;
  o.url = url;
  o.proxy_url = options_.proxy_url;
  o.id = options_.id;
  o.signer = options_.signer;
  ZOF_TRY(auto client, RelayClient::create(ex_, std::move(o)));
  // The pool owns its clients, so their handlers hold it weakly; a strong pointer would form a
  // cycle and neither side would be freed. This needs a shared_ptr to own the pool already, which
  // create() sees to before it calls here.
  std::weak_ptr<RelayPool> weak = weak_from_this();
  ZOF_TRY(std::string key, relay_key(url));
  client->set_handlers(
      [weak](std::vector<ClientEvent>&& events) {
        if (auto p = weak.lock()) p->on_client_events(std::move(events));
      },
      [weak, key](const ClientState& st) {
        if (auto p = weak.lock()) p->on_client_state(key, st);
      });
  return client;
}

void RelayPool::start() {
  std::lock_guard lock(mu_);
  for (auto& [key, e] : entries_) e.client->start();
  // Bounds the wait for the first choice: once the timer fires, a relay that has neither connected
  // nor failed no longer holds it back.
  settle_timer_.expires_after(options_.settle);
  settle_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto p = weak.lock()) {
      std::lock_guard lock(p->mu_);
      p->settled_ = true;
      p->update_locked();
    }
  });
}

void RelayPool::stop() {
  std::vector<std::shared_ptr<RelayClient>> clients;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Taking the lock waits out a handler that is running, and the flag turns later ones away. The
    // clients are stopped after the lock is released, because their handlers take it too. The
    // entries stay in the map so that drained() can still ask them.
    stopped_ = true;
    for (auto& [key, e] : entries_) clients.push_back(e.client);
    settle_timer_.cancel();
  }
  for (auto& c : clients) c->stop();
}

bool RelayPool::drained() const {
  std::lock_guard lock(mu_);
  for (const auto& [key, e] : entries_) {
    if (e.client && !e.client->drained()) return false;
  }
  return true;
}

void RelayPool::on_client_events(std::vector<ClientEvent>&& events) {
  // Under the lock so that no handler runs after stop() has returned; the
  // handler must not call back into the pool.
  std::lock_guard lock(mu_);
  if (stopped_ || !on_event_) return;
  on_event_(std::move(events));
}

void RelayPool::on_client_state(const std::string& key, const ClientState& st) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  auto& cand = it->second.cand;
  cand.connected = st.connected;
  // A connected state without a latency keeps the last measurement. A disconnect clears it, so a
  // relay that returns ranks as unmeasured until a new value arrives. The failed flag is not
  // cleared on reconnecting, as it only ends the wait for the first choice.
  if (st.latency) cand.latency = st.latency;
  if (!st.connected) {
    cand.failed = true;
    cand.latency.reset();
  }
  // Relays outside the set are not candidates for home, so their changes need no new choice.
  if (it->second.in_set) {
    update_locked();
    if (client_listener_) client_listener_();
  }
}

std::vector<std::pair<std::string, std::shared_ptr<RelayClient>>> RelayPool::set_clients() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<RelayClient>>> out;
  for (const auto& k : set_keys_) {
    const Entry& e = entries_.at(k);
    out.emplace_back(e.url, e.client);
  }
  return out;
}

void RelayPool::set_client_listener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  client_listener_ = std::move(listener);
}

void RelayPool::update_locked() {
  std::vector<HomeCandidate> cands;
  for (const auto& k : set_keys_) cands.push_back(entries_.at(k).cand);
  auto before = home_;
  home_ = choose_home(cands, home_, settled_);
  if (home_ && before != home_) settled_ = true;
  PoolStatus now;
  if (home_) {
    now.home_url = entries_.at(set_keys_[*home_]).url;
    now.connected = cands[*home_].connected;
  }
  // Only the home URL and its connected flag are compared. A home that drops without a replacement
  // is reported with the same URL and connected false; a change of latency alone is not reported.
  if (now == reported_) return;
  if (home_ && before != home_) diagf("home relay is ", *now.home_url);
  reported_ = now;
  if (on_status_) on_status_(now);
}

void RelayPool::send(const EndpointId& dest, std::string_view dest_relay_url, ByteSpan datagram) {
  // A segment as long as the whole datagram makes this a batch of one.
  send_batch(dest, dest_relay_url, datagram, datagram.size());
}

void RelayPool::send_batch(const EndpointId& dest, std::string_view dest_relay_url, ByteSpan batch,
                           std::size_t segment) {
  std::shared_ptr<RelayClient> client;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    const std::string* key = nullptr;
    if (!dest_relay_url.empty()) {
      // A URL that does not parse is remembered with no key, so it falls through to the home relay
      // just as an empty URL does. The key pointer refers to pool members and is valid only while
      // the lock is held.
      if (dest_relay_url != last_dest_url_) {
        auto k = relay_key(dest_relay_url);
        last_dest_url_ = dest_relay_url;
        last_dest_key_ = k.ok() ? std::optional<std::string>(std::move(k).value()) : std::nullopt;
      }
      if (last_dest_key_) key = &*last_dest_key_;
    }
    if (!key) {
      if (!home_) return;
      key = &set_keys_[*home_];
    }
    auto it = entries_.find(*key);
    if (it == entries_.end()) {
      // A relay outside our set: connect on demand, closing the least
      // recently used extra one when there are too many.
      std::size_t extras = 0;
      auto lru = entries_.end();
      for (auto e = entries_.begin(); e != entries_.end(); ++e) {
        if (e->second.in_set) continue;
        ++extras;
        if (lru == entries_.end() || e->second.last_used < lru->second.last_used) lru = e;
      }
      // With a limit of 8 and 8 extras open, the one with the lowest last_used goes before the
      // ninth is added. Relays of the set are not counted or closed here.
      if (extras >= options_.max_extra_relays && lru != entries_.end()) {
        lru->second.client->stop();
        entries_.erase(lru);
      }
      auto made = make_client(std::string(dest_relay_url));
      if (!made.ok()) return;
      made.value()->start();
      it = entries_.emplace(*key, Entry{std::string(dest_relay_url), *made, false, {}, 0}).first;
    }
    // A counter orders the uses, so two sends never tie as clock readings could. The copied
    // shared_ptr below keeps the client alive after unlocking, even if another send evicts its
    // entry.
    it->second.last_used = ++use_clock_;
    client = it->second.client;
  }
  // Not connected yet (a relay just dialled): the packet is dropped and QUIC
  // sends it again.
  client->send_batch(dest, batch, segment);
}

PoolStatus RelayPool::status() const {
  std::lock_guard lock(mu_);
  return reported_;
}

std::vector<RelayPool::RelayInfo> RelayPool::relays() const {
  std::lock_guard lock(mu_);
  std::vector<RelayInfo> out;
  for (const auto& [key, e] : entries_) out.push_back(RelayInfo{e.url, e.in_set, e.client->state()});
  return out;
}

}  // namespace zof::relay
