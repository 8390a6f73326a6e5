#include "relay/net_transport.hpp"

#include <mutex>

#include "base/diag.hpp"
#include "relay/relay_pool.hpp"

namespace zof::relay {

namespace {

class PoolTransport final : public net::RelayTransport {
 public:
  PoolTransport(QueueSender<net::RelayDatagram> inbox, QueueSender<net::RelayStatus> status)
      : inbox_(std::move(inbox)), status_(std::move(status)) {}

  void attach(std::shared_ptr<RelayPool> pool) { pool_ = std::move(pool); }

  void send(const EndpointId& dest, std::string_view dest_relay_url, ByteSpan datagram) override {
    pool_->send(dest, dest_relay_url, datagram);
  }

  net::RelayStatus status() const override {
    PoolStatus s = pool_->status();
    return net::RelayStatus{s.home_url, s.connected};
  }

  void stop() override {
    pool_->stop();
    std::lock_guard lock(mu_);
    stopped_ = true;
    inbox_.reset();
    status_.reset();
  }

  bool stop_finished() const override { return pool_->drained(); }

  void on_event(ClientEvent ev) {
    // Peer-gone notices have no place in the seam yet: QUIC notices a peer
    // that went away by its own time-outs.
    if (ev.kind != ClientEvent::Kind::Packet) return;
    std::lock_guard lock(mu_);
    if (!stopped_) inbox_.push(net::RelayDatagram{ev.peer, std::move(ev.data)});
  }

  void on_status(const PoolStatus& s) {
    std::lock_guard lock(mu_);
    if (!stopped_) status_.push(net::RelayStatus{s.home_url, s.connected});
  }

 private:
  std::shared_ptr<RelayPool> pool_;
  std::mutex mu_;
  bool stopped_ = false;
  QueueSender<net::RelayDatagram> inbox_;
  QueueSender<net::RelayStatus> status_;
};

}  // namespace

net::RelayTransportFactory relay_transport_factory(ClientOptions timings) {
  return [timings](net::RelayContext ctx) -> Result<std::shared_ptr<net::RelayTransport>> {
    if (!ctx.identity) return Error("relay transport needs the endpoint's identity");
    auto transport = std::make_shared<PoolTransport>(std::move(ctx.inbox), std::move(ctx.status_changes));
    PoolOptions o;
    o.urls = ctx.relay_urls;
    o.proxy_url = ctx.proxy_url;
    o.id = ctx.identity->id();
    // The key stays inside the identity; the pool only gets a way to sign.
    o.signer = [identity = ctx.identity](ByteSpan m) { return identity->sign(m); };
    o.client = timings;
    std::weak_ptr<PoolTransport> weak = transport;
    ZOF_TRY(auto pool, RelayPool::create(
                           ctx.executor, std::move(o),
                           [weak](ClientEvent ev) {
                             if (auto t = weak.lock()) t->on_event(std::move(ev));
                           },
                           [weak](const PoolStatus& s) {
                             if (auto t = weak.lock()) t->on_status(s);
                           }));
    transport->attach(pool);
    pool->start();
    return std::shared_ptr<net::RelayTransport>(std::move(transport));
  };
}

}  // namespace zof::relay
