// Address discovery and the network report of one endpoint, over the relays
// of its set (net/relay_transport.hpp says what the endpoint expects).
//
// Probes (relay/addr_probe.hpp) leave from the endpoint's own UDP sockets
// through the send function; the answers come back through on_udp(). Each
// relay that is logged in and names its UDP ports gets a probe at each of its
// addresses (the TCP peer's and whatever its host name resolves to) and each
// port, sent up to three times until answered.
//
// - A report round, at start and after every network change: the HTTPS round
//   trip to every relay of the set (GET /ping) and a probe round, after
//   waiting a little for the relays to log in. Bounded in time; a relay that
//   answers nothing simply has no latency, and no answer at all means no UDP.
// - A probe round every `refresh` and whenever a relay logs in anew: it keeps
//   the NAT's mapping towards the relays open (well inside the 30 s that
//   Linux gives an unreplied UDP flow) and notices a changed public address.
// Each round hands the public addresses (and, after a report round, the
// report) to the update function.
//
// Threading: the rounds run as one task on the executor's threads; on_udp,
// network_changed and sessions_changed may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/socket_addr.hpp"
#include "base/task_group.hpp"
#include "net/net_report.hpp"
#include "relay/addr_probe.hpp"
#include "relay/net_report_build.hpp"
#include "relay/relay_pool.hpp"

namespace zof::relay {

struct AddrDiscoveryTimings {
  using Duration = std::chrono::steady_clock::duration;
  Duration https_limit = std::chrono::seconds(4);
  Duration session_wait = std::chrono::seconds(5);
  Duration resolve_limit = std::chrono::seconds(2);
  // When probes go out (from the round's start) to destinations that have
  // not answered yet, and how long answers are awaited after the last.
  std::vector<Duration> resend{std::chrono::milliseconds(0), std::chrono::milliseconds(300),
                               std::chrono::milliseconds(900)};
  Duration answer_wait = std::chrono::milliseconds(1500);
  Duration refresh = std::chrono::seconds(20);
};

class AddrDiscovery : public std::enable_shared_from_this<AddrDiscovery> {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Timings = AddrDiscoveryTimings;
  using SendUdp = std::function<void(const SocketAddr& to, ByteSpan datagram)>;
  using Update = std::function<void(std::vector<SocketAddr> public_addrs, std::optional<net::NetReport> report)>;

  static std::shared_ptr<AddrDiscovery> create(asio::any_io_executor ex, std::shared_ptr<RelayPool> pool,
                                               std::optional<std::string> proxy_url, SendUdp send, Update update,
                                               Timings timings = {});
  ~AddrDiscovery();

  void start();
  // Stops the rounds; no update is made after stop() returns. Idempotent.
  void stop();
  // True once the rounds have ended after stop().
  bool stopped() const;

  void on_udp(const SocketAddr& from, ByteSpan datagram);
  void network_changed();
  void sessions_changed();

 private:
  enum class Kick : std::uint8_t { Network, Sessions };
  struct Target {
    std::string url;
    std::weak_ptr<RelayClient> client;
    SocketAddr destination;
    bool answered = false;
  };
  struct Pending {
    std::weak_ptr<RelayClient> client;
    std::string url;
    SocketAddr destination;
    std::chrono::steady_clock::time_point sent;
    QueueSender<AddrSample> answers;
  };

  AddrDiscovery(asio::any_io_executor ex, std::shared_ptr<RelayPool> pool, std::optional<std::string> proxy_url,
                SendUdp send, Update update, Timings timings);
  Task<void> run();
  Task<std::vector<HttpsSample>> https_round();
  Task<std::vector<AddrSample>> probe_round(Duration session_wait);
  Task<std::vector<Target>> targets();
  // True when every relay of the set has either logged in and named its
  // ports or failed to connect.
  bool sessions_settled() const;
  // Kicks that arrived while a round ran; a network change makes the next
  // round a report round.
  void drain_kicks();
  void publish(std::optional<net::NetReport> report);

  asio::any_io_executor ex_;
  std::shared_ptr<RelayPool> pool_;
  std::optional<std::string> proxy_url_;
  SendUdp send_;
  Update update_;
  Timings timings_;
  TaskGroup group_;
  QueueSender<Kick> kick_tx_;
  QueueReceiver<Kick> kick_rx_;
  bool report_due_ = true;
  // Login numbers per relay at the last probe round: a new login means a
  // new NAT flow towards that relay, worth a probe.
  std::map<std::string, std::uint64_t> sessions_seen_;
  // The latest answer per relay and destination.
  std::map<std::pair<std::string, SocketAddr>, AddrSample> latest_;

  mutable std::mutex mu_;
  bool stopped_ = false;
  std::map<AddrNonce, Pending> pending_;
};

}  // namespace zof::relay
