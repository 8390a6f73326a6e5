// The relay set of one endpoint: one RelayClient per relay URL of the set,
// the home relay (the one the endpoint can be reached through) chosen as the
// one with the lowest measured round trip, and clients on demand for the
// relays that peers are homed on.
//
// Choosing the home relay: at start the pool waits until every relay of the
// set has either answered a keep-alive or failed once (at most `settle`), then
// takes the connected relay with the lowest round trip. The choice then
// sticks while that relay stays connected, so the endpoint's address does not
// flap; when the home relay fails, the best other connected relay takes over.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "relay/client.hpp"

namespace zof::relay {

struct HomeCandidate {
  bool connected = false;
  std::optional<std::chrono::steady_clock::duration> latency;
  // Tried at least once without getting connected.
  bool failed = false;
};

// The index of the home relay among candidates (the relay set, in order);
// `current` is the home so far. Before `settled`, no first choice is made
// while a relay has neither a latency nor a failure. Keeps `current` when
// nothing better is connected.
std::optional<std::size_t> choose_home(const std::vector<HomeCandidate>& candidates,
                                       std::optional<std::size_t> current, bool settled);

struct PoolOptions {
  std::vector<std::string> urls;
  std::optional<std::string> proxy_url;
  EndpointId id{};
  Signer signer;
  // Timing and queue settings for every client (url, proxy, id, signer are set by the pool).
  ClientOptions client;
  // Clients for relays outside the set (where peers are homed); the least
  // recently used one is closed when a new one would exceed this.
  std::size_t max_extra_relays = 8;
  std::chrono::milliseconds settle{3000};
};

struct PoolStatus {
  std::optional<std::string> home_url;
  bool connected = false;
  bool operator==(const PoolStatus&) const = default;
};

class RelayPool : public std::enable_shared_from_this<RelayPool> {
 public:
  using EventHandler = RelayClient::EventHandler;
  using StatusHandler = std::function<void(const PoolStatus&)>;

  // Handlers are called from the clients' strands, one at a time, never
  // after stop() has returned.
  static Result<std::shared_ptr<RelayPool>> create(asio::any_io_executor ex, PoolOptions options,
                                                   EventHandler on_event, StatusHandler on_status);
  ~RelayPool();
  void start();
  void stop();
  // After stop(): every client has written out what was queued (or gave up).
  bool drained() const;

  // dest_relay_url: the relay dest is homed on, empty for our home relay.
  // Never blocks; drops when there is no connected relay to use.
  void send(const EndpointId& dest, std::string_view dest_relay_url, ByteSpan datagram);
  // A batch of datagrams of `segment` bytes each (RelayClient::send_batch).
  void send_batch(const EndpointId& dest, std::string_view dest_relay_url, ByteSpan batch, std::size_t segment);
  PoolStatus status() const;

  struct RelayInfo {
    std::string url;
    bool in_set = false;
    ClientState state;
  };
  std::vector<RelayInfo> relays() const;
  // The clients of the relay set, in set order, with their URLs.
  std::vector<std::pair<std::string, std::shared_ptr<RelayClient>>> set_clients() const;
  // Called (on a client's strand, with the pool's lock held: it must only
  // note the change) whenever a client of the set changes state. Set once,
  // before start().
  void set_client_listener(std::function<void()> listener);

 private:
  struct Entry {
    std::string url;
    std::shared_ptr<RelayClient> client;
    bool in_set = false;
    HomeCandidate cand;
    std::uint64_t last_used = 0;
  };

  RelayPool(asio::any_io_executor ex, PoolOptions options, EventHandler on_event, StatusHandler on_status);
  Result<std::shared_ptr<RelayClient>> make_client(const std::string& url);
  void on_client_state(const std::string& key, const ClientState& st);
  void on_client_events(std::vector<ClientEvent>&& events);
  // With mu_ held: re-chooses the home and reports a changed status.
  void update_locked();

  asio::any_io_executor ex_;
  PoolOptions options_;
  EventHandler on_event_;
  StatusHandler on_status_;
  std::function<void()> client_listener_;
  asio::steady_timer settle_timer_;

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // by relay key (host:port)
  std::vector<std::string> set_keys_;     // the relay set, in order
  std::optional<std::size_t> home_;       // index into set_keys_
  bool settled_ = false;
  bool stopped_ = false;
  std::uint64_t use_clock_ = 0;
  // The last destination URL sent to and its key (none when it does not
  // parse): a transfer's every packet names the same relay, and parsing its
  // URL each time was a twentieth of a relayed receiver's CPU.
  std::string last_dest_url_;
  std::optional<std::string> last_dest_key_;
  PoolStatus reported_;
};

// The key that identifies a relay whatever the spelling of its URL.
Result<std::string> relay_key(std::string_view url);

}  // namespace zof::relay
