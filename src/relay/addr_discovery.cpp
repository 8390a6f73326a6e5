/*
 * Finds out under which public addresses the relays see this endpoint, and measures how quickly
 * they answer. run() alternates rounds and sleeps: probe_round() takes its destinations from
 * targets(), files a nonce for each probe in pending_ and sends it, on_udp() turns the matching
 * answer into a sample on that round's queue, and publish() hands over the addresses gathered in
 * latest_. A report round also runs https_round() alongside. The mutex guards pending_ and
 * stopped_; latest_, sessions_seen_ and report_due_ belong to the run() task alone, so other
 * threads reach it through the kick queue.
 */
#include "relay/addr_discovery.hpp"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/diag.hpp"
#include "base/resolve.hpp"
#include "relay/https_get.hpp"

namespace zof::relay {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Waits until an item is in rx or `until` passes; false on time-out.
template <class T>
Task<bool> wait_until(QueueReceiver<T>& rx, Clock::time_point until) {
  // A deadline already passed gives false even when items are queued, so callers that must not
  // miss one still call try_pop() afterwards.
  if (Clock::now() >= until) co_return false;
  asio::steady_timer t(co_await asio::this_coro::executor, until);
  // Whichever wait ends first cancels the other; index 0 is the queue. The item itself stays
  // queued for the caller to pop.
  auto first = co_await (rx.wait_ready() || t.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace

std::shared_ptr<AddrDiscovery> AddrDiscovery::create(asio::any_io_executor ex, std::shared_ptr<RelayPool> pool,
                                                     std::optional<std::string> proxy_url, SendUdp send,
                                                     Update update, Timings timings) {
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<AddrDiscovery>(new AddrDiscovery(std::move(ex), std::move(pool), std::move(proxy_url),
                                                          std::move(send), std::move(update), std::move(timings)));
}

AddrDiscovery::AddrDiscovery(asio::any_io_executor ex, std::shared_ptr<RelayPool> pool,
                             std::optional<std::string> proxy_url, SendUdp send, Update update, Timings timings)
    : ex_(ex), pool_(std::move(pool)), proxy_url_(std::move(proxy_url)), send_(std::move(send)),
      update_(std::move(update)), timings_(std::move(timings)), group_(ex) {
  auto [tx, rx] = make_queue<Kick>();
  kick_tx_ = std::move(tx);
  kick_rx_ = std::move(rx);
}

AddrDiscovery::~AddrDiscovery() { group_.cancel(); }

void AddrDiscovery::start() {
  auto self = shared_from_this();
  // The shared_ptr is a parameter, not a capture: parameters are copied into the coroutine frame,
  // while captures would die with the temporary lambda. The running task thus keeps the object
  // alive, so dropping the outside pointers does not end the rounds; stop() does.
  group_.spawn([](std::shared_ptr<AddrDiscovery> me) -> Task<void> { co_await me->run(); }(self));
}

void AddrDiscovery::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    pending_.clear();
  }
  group_.cancel();
}

bool AddrDiscovery::stopped() const { return group_.running() == 0; }

void AddrDiscovery::network_changed() { kick_tx_.push(Kick::Network); }
void AddrDiscovery::sessions_changed() { kick_tx_.push(Kick::Sessions); }

// May run on any thread while a round is waiting. The nonce is read without a key just to find the
// pending entry, whose client then verifies the datagram. Erasing the entry on success makes a
// second copy of the same answer find nothing.
void AddrDiscovery::on_udp(const SocketAddr& from, ByteSpan datagram) {
  auto nonce = peek_answer_nonce(datagram);
  if (!nonce.ok()) return;
  std::lock_guard lock(mu_);
  auto it = pending_.find(*nonce);
  if (it == pending_.end()) return;  // not ours, answered already, or a replay
  auto client = it->second.client.lock();
  if (!client) return;
  // Only an answer made with this login's key counts; anything else is
  // dropped without using up the nonce.
  auto mapped = client->open_addr_answer(datagram);
  if (!mapped.ok()) return;
  // Each resend has its own nonce and send time, so the round trip belongs to the probe that was
  // answered: one sent at 300 ms and answered at 340 ms counts as 40 ms, not 340.
  it->second.answers.push(AddrSample{it->second.url, it->second.destination, *mapped, Clock::now() - it->second.sent});
  pending_.erase(it);
}

void AddrDiscovery::drain_kicks() {
  while (auto k = kick_rx_.try_pop()) {
    if (*k == Kick::Network) report_due_ = true;
  }
}

// An empty set counts as settled. A relay that is connected but has named no ports is neither
// ready nor failed, so it holds the caller for its whole session wait.
bool AddrDiscovery::sessions_settled() const {
  for (const auto& [url, client] : pool_->set_clients()) {
    const ClientState st = client->state();
    const bool ready = st.connected && !st.addr_ports.empty();
    const bool failed = !st.connected && !st.last_error.empty();
    if (!ready && !failed) return false;
  }
  return true;
}

// The addresses come from every sample in latest_, not just this round's, so a destination that
// missed one refresh still contributes its earlier answer until the network changes.
void AddrDiscovery::publish(std::optional<net::NetReport> report) {
  std::vector<AddrSample> samples;
  for (const auto& [key, s] : latest_) samples.push_back(s);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  // Called with mu_ released, so a callback that leads back into on_udp() does not deadlock.
  update_(public_addresses(samples), std::move(report));
}

Task<void> AddrDiscovery::run() {
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (;;) {
    drain_kicks();
    if (report_due_) {
      // Cleared before the round starts, so that a network change during the round sets it again
      // and leads to another report.
      report_due_ = false;
      // Another network: what the relays saw before says nothing now.
      latest_.clear();
      const auto began = Clock::now();
      TaskGroup pings(co_await asio::this_coro::executor);
      auto [https_tx, https_rx] = make_queue<std::vector<HttpsSample>>();
      // The HTTPS pings run beside the probe round, so the report takes about as long as the
      // slower of the two rather than their sum.
      pings.spawn([](AddrDiscovery* me, QueueSender<std::vector<HttpsSample>> out) -> Task<void> {
        auto round = me->https_round();
        out.push(co_await std::move(round));
      }(this, std::move(https_tx)));
      auto probing = probe_round(timings_.session_wait);
      std::vector<AddrSample> addr = co_await std::move(probing);
      // The latency probes have their own limit; this only stops waiting for
      // them should that limit be late.
      (void)co_await wait_until(https_rx, began + timings_.https_limit + std::chrono::seconds(1));
      pings.cancel();
      (void)co_await pings.join();
      // Also picks up a result when the probe round outlasted the deadline and wait_until()
      // returned false without looking at the queue.
      std::vector<HttpsSample> https = https_rx.try_pop().value_or(std::vector<HttpsSample>{});
      std::vector<std::string> urls;
      for (const auto& [url, client] : pool_->set_clients()) urls.push_back(url);
      publish(build_net_report(urls, https, addr));
    } else {
      // A relay logged in anew (or the refresh interval passed): probe if
      // anything is there to probe.
      auto probing = probe_round(Duration::zero());
      (void)co_await std::move(probing);
      publish(std::nullopt);
    }
    drain_kicks();
    if (report_due_) continue;
    // Sleep until the refresh is due, a network change, or a relay that
    // logged in since the last round.
    const auto next = Clock::now() + timings_.refresh;
    // The deadline stays fixed across wake-ups, so kicks that lead to no probe do not push the
    // refresh back.
    for (;;) {
      if (!co_await wait_until(kick_rx_, next)) break;
      bool probe_now = false;
      while (auto k = kick_rx_.try_pop()) {
        if (*k == Kick::Network) report_due_ = true;
      }
      for (const auto& [url, client] : pool_->set_clients()) {
        const ClientState st = client->state();
        // A session kick alone starts no round; the login number must differ from the one
        // targets() recorded. A relay not probed yet reads as 0 here.
        if (st.connected && !st.addr_ports.empty() && sessions_seen_[url] != st.session) probe_now = true;
      }
      if (report_due_ || probe_now) break;
    }
  }
}

Task<std::vector<HttpsSample>> AddrDiscovery::https_round() {
  auto [tx, rx] = make_queue<HttpsSample>();
  TaskGroup group(co_await asio::this_coro::executor);
  std::size_t expected = 0;
  for (const auto& [url, client] : pool_->set_clients()) {
    ++expected;
    // Everything is passed by value because the task outlives this loop step and its references. A
    // failed ping pushes nothing, so its relay is simply absent from the result.
    group.spawn([](std::string u, std::optional<std::string> proxy, Duration limit,
                   QueueSender<HttpsSample> out) -> Task<void> {
      auto pinging = https_ping(u, proxy, limit);
      auto rtt = co_await std::move(pinging);
      if (rtt.ok()) out.push(HttpsSample{u, *rtt});
    }(url, proxy_url_, timings_.https_limit, tx));
  }
  // Drops this function's own sender. While it existed the queue would stay open, and the loop
  // below would never see its end.
  tx.reset();
  std::vector<HttpsSample> out;
  // Every ping ends within its limit; the queue closes when the last has.
  while (auto s = co_await rx.next()) out.push_back(std::move(*s));
  (void)co_await group.join();
  (void)expected;
  co_return out;
}

// Lists every address and port pair of the relays that are ready: two addresses and two ports give
// four targets. Hosts are resolved one after another, so three relays at the default limit of 2 s
// can take 6 s.
Task<std::vector<AddrDiscovery::Target>> AddrDiscovery::targets() {
  std::vector<Target> out;
  for (const auto& [url, client] : pool_->set_clients()) {
    const ClientState st = client->state();
    if (!st.connected || st.addr_ports.empty()) continue;
    // Recorded before the lookup suspends, so a login that happens meanwhile still differs from
    // this number and earns its own probe.
    sessions_seen_[url] = st.session;
    std::vector<SocketAddr> ips;
    if (st.relay_ip) ips.push_back(*st.relay_ip);
    // The host's other addresses (the TCP connection used one family only).
    auto resolving = resolve_host(client->target().host, 0, timings_.resolve_limit);
    // A failed lookup is no error: the address of the TCP peer, if known, is still probed.
    if (auto more = co_await std::move(resolving); more.ok()) {
      for (const SocketAddr& a : *more) {
        if (std::find(ips.begin(), ips.end(), a) == ips.end()) ips.push_back(a);
      }
    }
    for (SocketAddr ip : ips) {
      for (std::uint16_t port : st.addr_ports) {
        ip.port = port;
        out.push_back(Target{url, client, ip, false});
      }
    }
  }
  co_return out;
}

Task<std::vector<AddrSample>> AddrDiscovery::probe_round(Duration session_wait) {
  std::vector<AddrSample> got;
  const auto wait_end = Clock::now() + session_wait;
  // Any kick wakes this loop to look at the sessions again. With a session wait of zero the body
  // never runs.
  while (!sessions_settled() && Clock::now() < wait_end) {
    if (co_await wait_until(kick_rx_, wait_end)) {
      while (auto k = kick_rx_.try_pop()) {
        if (*k == Kick::Network) report_due_ = true;
      }
    }
  }
  auto finding = targets();
  std::vector<Target> targets = co_await std::move(finding);
  if (targets.empty()) co_return got;

  auto [tx, rx] = make_queue<AddrSample>();
  std::vector<AddrNonce> mine;
  // Resend times count from here, after the login wait and the lookups.
  const auto began = Clock::now();
  std::size_t answered = 0;
  for (std::size_t round = 0; round < timings_.resend.size() && answered < targets.size(); ++round) {
    // Probes to everything not answered yet.
    for (Target& t : targets) {
      if (t.answered) continue;
      auto client = t.client.lock();
      if (!client) continue;
      AddrNonce nonce;
      // A fresh nonce per probe, resends included, tells their answers apart.
      randombytes_buf(nonce.data(), nonce.size());
      auto probe = client->make_addr_probe(nonce);
      if (!probe) continue;
      {
        std::lock_guard lock(mu_);
        // Checked under the lock that stop() holds while clearing pending_, so no entry is added
        // after that.
        if (stopped_) co_return got;
        // Filed before sending, since the answer may arrive on another thread before send_
        // returns.
        pending_[nonce] = Pending{t.client, t.url, t.destination, Clock::now(), tx};
      }
      mine.push_back(nonce);
      send_(t.destination, *probe);
    }
    // With the default timings probes leave at 0, 300 and 900 ms, and the last wait ends near 2400
    // ms. The first entry of resend is not waited for: round 0 sends at once.
    const auto until = round + 1 < timings_.resend.size() ? began + timings_.resend[round + 1]
                                                          : Clock::now() + timings_.answer_wait;
    while (answered < targets.size() && co_await wait_until(rx, until)) {
      while (auto s = rx.try_pop()) {
        auto it = std::find_if(targets.begin(), targets.end(), [&](const Target& t) {
          // When both a probe and its resend are answered, the first answer taken from the queue
          // wins and the other is skipped.
          return !t.answered && t.url == s->url && t.destination == s->destination;
        });
        if (it == targets.end()) continue;
        it->answered = true;
        ++answered;
        // Copied before the sample is moved from on the next line.
        latest_[{s->url, s->destination}] = *s;
        got.push_back(std::move(*s));
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    // Forgets the unanswered probes, so later answers are ignored and pending_ does not grow from
    // round to round.
    for (const auto& n : mine) pending_.erase(n);
  }
  co_return got;
}

}  // namespace zof::relay
