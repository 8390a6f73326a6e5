/*
 * Connects the endpoint's relay interface to a relay pool and to address discovery. Outgoing
 * datagrams go straight to the pool, while received packets, pool status and discovered addresses
 * come back through callbacks and are pushed into the endpoint's two queues. One mutex guards the
 * cached status and the queue senders, since callbacks and the endpoint's own calls share them.
 * The factory at the end creates the parts, links them through weak pointers, attaches them to the
 * transport and then starts them; that order matters.
 */
#include "relay/net_transport.hpp"

#include <mutex>

#include "base/diag.hpp"
#include "net/path_socket.hpp"
#include "relay/addr_discovery.hpp"
#include "relay/addr_probe.hpp"
#include "relay/relay_pool.hpp"

namespace zof::relay {

// Answers must reach the relay transport through the path socket's
// discovery channel.
static_assert(kAddrMagic == net::kDiscoveryMagic);
static_assert(kAddrProbeType >= net::kRelayDiscoveryFirst && kAddrProbeType <= net::kRelayDiscoveryLast);
static_assert(kAddrAnswerType >= net::kRelayDiscoveryFirst && kAddrAnswerType <= net::kRelayDiscoveryLast);

namespace {

// Owns the pool and the discovery object, whose callbacks reach back into it. Methods ending in
// _locked expect the caller to hold mu_.
class PoolTransport final : public net::RelayTransport {
 public:
  PoolTransport(QueueSender<net::RelayDatagram> inbox, QueueSender<net::RelayStatus> status)
      : inbox_(std::move(inbox)), status_(std::move(status)) {}

  // Must run once, before send(), stop() or a callback, because those use pool_ and addr_ without
  // a null check. It is apart from the constructor because the pool's callbacks need a pointer to
  // this object first. The status is read before pool is moved from.
  void attach(std::shared_ptr<RelayPool> pool, std::shared_ptr<AddrDiscovery> addr) {
    pool_status_ = pool->status();
    pool_ = std::move(pool);
    addr_ = std::move(addr);
  }

  void send(const EndpointId& dest, std::string_view dest_relay_url, ByteSpan datagram) override {
    pool_->send(dest, dest_relay_url, datagram);
  }
  void send_batch(const EndpointId& dest, std::string_view dest_relay_url, ByteSpan batch,
                  std::size_t segment) override {
    pool_->send_batch(dest, dest_relay_url, batch, segment);
  }

  net::RelayStatus status() const override {
    std::lock_guard lock(mu_);
    return current_locked();
  }

  // The pool and discovery are stopped before mu_ is taken: pool handlers enter here holding the
  // pool's lock and then take mu_, so the opposite order could deadlock. Setting stopped_ under
  // the lock keeps a late callback away from the reset senders.
  void stop() override {
    addr_->stop();
    pool_->stop();
    std::lock_guard lock(mu_);
    stopped_ = true;
    inbox_.reset();
    status_.reset();
  }

  bool stop_finished() const override { return pool_->drained() && addr_->stopped(); }

  void on_udp(const SocketAddr& from, ByteSpan datagram) override { addr_->on_udp(from, datagram); }
  void network_changed() override { addr_->network_changed(); }

  void on_events(std::vector<ClientEvent>&& events) {
    // Peer-gone notices have no place in the seam yet: QUIC notices a peer
    // that went away by its own time-outs.
    std::vector<net::RelayDatagram> datagrams;
    // Sized for the case where the whole burst is packets. The vector is built before locking, so
    // mu_ is held just for the push.
    datagrams.reserve(events.size());
    for (ClientEvent& ev : events) {
      if (ev.kind == ClientEvent::Kind::Packet) datagrams.push_back(net::RelayDatagram{ev.peer, std::move(ev.data)});
    }
    if (datagrams.empty()) return;
    std::lock_guard lock(mu_);
    // One push for the burst: the endpoint is woken once for all of it.
    if (!stopped_) inbox_.push_all(std::move(datagrams));
  }

  void on_status(const PoolStatus& s) {
    std::lock_guard lock(mu_);
    pool_status_ = s;
    push_locked();
  }

  // The address list is replaced on every call, even by an empty one, but a missing report leaves
  // the previous report in place.
  void on_addresses(std::vector<SocketAddr> public_addrs, std::optional<net::NetReport> report) {
    std::lock_guard lock(mu_);
    public_addrs_ = std::move(public_addrs);
    if (report) report_ = std::move(report);
    push_locked();
  }

 private:
  net::RelayStatus current_locked() const {
    // Never asks the pool: its handlers call in here with its lock held.
    return net::RelayStatus{pool_status_.home_url, pool_status_.connected, public_addrs_, report_};
  }
  // Skips a status equal to the last one pushed, so repeated callbacks do not wake the endpoint
  // for nothing. Pushing under mu_ keeps the queue in the order of the changes.
  void push_locked() {
    if (stopped_) return;
    net::RelayStatus now = current_locked();
    if (pushed_ && *pushed_ == now) return;
    pushed_ = now;
    status_.push(std::move(now));
  }

  std::shared_ptr<RelayPool> pool_;
  std::shared_ptr<AddrDiscovery> addr_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  // The pool's last reported state, kept here so that status() can answer without calling the
  // pool.
  PoolStatus pool_status_;
  std::vector<SocketAddr> public_addrs_;
  std::optional<net::NetReport> report_;
  std::optional<net::RelayStatus> pushed_;
  QueueSender<net::RelayDatagram> inbox_;
  QueueSender<net::RelayStatus> status_;
};

}  // namespace

net::RelayTransportFactory relay_transport_factory(ClientOptions timings) {
  return [timings](net::RelayContext ctx) -> Result<std::shared_ptr<net::RelayTransport>> {
    // Checked first because both the id and the signer below are taken from the identity.
    if (!ctx.identity) return Error("relay transport needs the endpoint's identity");
    auto transport = std::make_shared<PoolTransport>(std::move(ctx.inbox), std::move(ctx.status_changes));
    PoolOptions o;
    o.urls = ctx.relay_urls;
    o.proxy_url = ctx.proxy_url;
    o.id = ctx.identity->id();
    // The key stays inside the identity; the pool only gets a way to sign.
    o.signer = [identity = ctx.identity](ByteSpan m) { return identity->sign(m); };
    o.client = timings;
    // The transport owns the pool and discovery, so a strong pointer in their callbacks would form
    // a cycle and keep them alive. A callback that arrives after the transport is gone does
    // nothing.
    std::weak_ptr<PoolTransport> weak = transport;
    ZOF_TRY(auto pool, RelayPool::create(
                           ctx.executor, std::move(o),
                           [weak](std::vector<ClientEvent>&& events) {
                             if (auto t = weak.lock()) t->on_events(std::move(events));
                           },
                           [weak](const PoolStatus& s) {
                             if (auto t = weak.lock()) t->on_status(s);
                           }));
    auto send_udp = ctx.send_udp ? ctx.send_udp : [](const SocketAddr&, ByteSpan) {};
    auto addr = AddrDiscovery::create(ctx.executor, pool, ctx.proxy_url, std::move(send_udp),
                                      [weak](std::vector<SocketAddr> public_addrs,
                                             std::optional<net::NetReport> report) {
                                        if (auto t = weak.lock()) t->on_addresses(std::move(public_addrs), std::move(report));
                                      });
    pool->set_client_listener([w = std::weak_ptr<AddrDiscovery>(addr)] {
      if (auto a = w.lock()) a->sessions_changed();
    });
    // Attached before either part starts: attach() writes pool_status_ without the lock and could
    // overwrite a newer status from a running pool.
    transport->attach(pool, addr);
    pool->start();
    addr->start();
    return std::shared_ptr<net::RelayTransport>(std::move(transport));
  };
}

}  // namespace zof::relay
