// A relay for tests: an in-process hub that carries datagrams between the
// relay transports of endpoints by endpoint id, as a relay server would.
#pragma once

#include <map>
#include <mutex>

#include "net/relay_transport.hpp"

namespace zof::net::test {

// Carries datagrams between endpoints of one process without a socket. A transport registers its
// endpoint's inbox in a shared hub under the endpoint's id, and a send on a connected transport
// becomes a push into the inbox found for the destination id. The factory ties one hub to the
// transports it makes, so endpoints configured from the same factory can reach one another. Hub
// and transport guard their state with separate mutexes, which are not held at the same time.
class FakeRelayHub : public std::enable_shared_from_this<FakeRelayHub> {
 public:
  void attach(const EndpointId& id, QueueSender<RelayDatagram> inbox) {
    std::lock_guard lock(mu_);
    // A second attach under the same id replaces the first inbox.
    inboxes_[id] = std::move(inbox);
  }
  void detach(const EndpointId& id) {
    std::lock_guard lock(mu_);
    inboxes_.erase(id);
  }
  void deliver(const EndpointId& from, const EndpointId& to, ByteSpan data) {
    std::lock_guard lock(mu_);
    // Counted before the lookup, so the total includes datagrams for ids with no inbox, which are
    // dropped silently.
    ++delivered_;
    // The span only views the sender's memory, so the bytes are copied before they are queued.
    if (auto it = inboxes_.find(to); it != inboxes_.end()) it->second.push(RelayDatagram{from, Bytes(data.begin(), data.end())});
  }
  std::uint64_t delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  mutable std::mutex mu_;
  std::map<EndpointId, QueueSender<RelayDatagram>> inboxes_;
  std::uint64_t delivered_ = 0;
};

class FakeRelayTransport : public RelayTransport {
 public:
  FakeRelayTransport(std::shared_ptr<FakeRelayHub> hub, RelayContext ctx, bool connected)
      : hub_(std::move(hub)), id_(ctx.identity->id()), statuses_(std::move(ctx.status_changes)) {
    // Needs at least one relay URL: front() of an empty list is undefined.
    home_ = ctx.relay_urls.front();
    hub_->attach(id_, std::move(ctx.inbox));
    // Without this call status_ keeps its default value and no status is queued until a test calls
    // set_connected().
    if (connected) set_connected(true);
  }

  // The string argument is ignored. status() releases mu_ before deliver() takes the hub's lock.
  void send(const EndpointId& dest, std::string_view, ByteSpan datagram) override {
    if (status().connected) hub_->deliver(id_, dest, datagram);
  }
  RelayStatus status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  void stop() override {
    hub_->detach(id_);
    std::lock_guard lock(mu_);
    statuses_.reset();
  }
  void set_connected(bool up) {
    std::lock_guard lock(mu_);
    status_ = RelayStatus{up ? std::optional<std::string>(home_) : std::nullopt, up, {}, std::nullopt};
    // Pushed under the lock that guards status_, so the queue receives changes in the order they
    // were made.
    statuses_.push(status_);
  }

 private:
  std::shared_ptr<FakeRelayHub> hub_;
  EndpointId id_;
  std::string home_;
  mutable std::mutex mu_;
  RelayStatus status_;
  QueueSender<RelayStatus> statuses_;
};

// A factory for EndpointConfig::relay_transport; keeps the transports it made.
struct FakeRelayFactory {
  std::shared_ptr<FakeRelayHub> hub = std::make_shared<FakeRelayHub>();
  bool start_connected = true;
  std::shared_ptr<std::vector<std::shared_ptr<FakeRelayTransport>>> made =
      std::make_shared<std::vector<std::shared_ptr<FakeRelayTransport>>>();

  RelayTransportFactory factory() const {
    // The flag is copied here, so changing start_connected later does not affect a factory already
    // handed out. The hub and the list are shared pointers, so they stay common to all copies.
    return [hub = hub, up = start_connected, made = made](RelayContext ctx) -> Result<std::shared_ptr<RelayTransport>> {
      auto t = std::make_shared<FakeRelayTransport>(hub, std::move(ctx), up);
      made->push_back(t);
      return std::shared_ptr<RelayTransport>(t);
    };
  }
};

}  // namespace zof::net::test
