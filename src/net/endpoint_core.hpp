// Internal: the state behind an Endpoint, all of it on one strand.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/connection_impl.hpp"
#include "net/endpoint.hpp"
#include "net/hole_punch.hpp"
#include "net/path_socket.hpp"
#include "net/strand_op.hpp"
#include "net/tls.hpp"

namespace zof::net::detail {

// A connection id as a map key (no allocation per packet).
struct CidKey {
  CidKey(const std::uint8_t* data, std::size_t n) : len(static_cast<std::uint8_t>(std::min<std::size_t>(n, 20))) {
    std::copy(data, data + len, bytes.begin());
  }
  std::array<std::uint8_t, 20> bytes{};
  std::uint8_t len = 0;
  bool operator==(const CidKey&) const = default;
};
struct CidHash {
  std::size_t operator()(const CidKey& k) const {
    // Connection ids are random: their first bytes are a good hash already.
    std::size_t h = k.len;
    std::memcpy(&h, k.bytes.data(), sizeof h);
    return h ^ k.len;
  }
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore>, public PathSocket::Receiver {
 public:
  static Result<std::shared_ptr<EndpointCore>> create(asio::any_io_executor ex, EndpointConfig config);
  ~EndpointCore();

  const Strand& strand() const { return strand_; }
  const EndpointConfig& config() const { return config_; }
  const std::shared_ptr<const Identity>& identity() const { return identity_; }
  const TlsCredentials& tls() const { return *tls_; }
  PathSocket& path() { return *path_; }
  // Discovery by endpoint id. Both are safe from any thread.
  bool has_address_lookups() const { return !lookups_.empty(); }
  bool has_relay_path() const { return relay_active_; }
  // Asks every lookup service for id's address (for at most limit); every
  // valid answer is merged into what the path socket knows of that peer, and
  // also handed on through the queue returned.
  QueueReceiver<EndpointAddr> lookup(const EndpointId& id, Duration limit);
  // Null when hole punching is off. Strand only.
  const HolePuncher* puncher() const { return puncher_.get(); }
  // The relay status task has ended (or never ran).
  bool relay_status_loop_done() const { return !relay_status_loop_running_.load(); }
  bool closed() const { return closed_; }
  std::size_t connection_count() const { return conns_.size(); }

  // Connection bookkeeping (strand).
  void add_cid(const std::uint8_t* data, std::size_t len, const std::shared_ptr<ConnectionImpl>& c);
  void remove_cid(const std::uint8_t* data, std::size_t len);
  void remove_connection(ConnectionImpl* c);
  void on_incoming_ready(ConnectionImpl* c);
  void on_incoming_failed(ConnectionImpl* c);
  void note_blocked(ConnectionImpl* c);

  // PathSocket::Receiver.
  void on_datagram(const Source& from, std::span<std::uint8_t> data, TimePoint now) override;
  void on_batch_end(TimePoint now) override;
  void on_writable() override;
  void on_discovery(const Source& from, ByteSpan data) override;

  // Operations (strand).
  void start_connect(EndpointAddr addr, std::string alpn, Duration limit, const Pending<Result<Connection>>& p,
                     const std::shared_ptr<std::weak_ptr<ConnectionImpl>>& attempt);
  // A dial's handshake failed because of what came from `fault`: tries the
  // dial's other ways within its deadline. False: none left (p untouched).
  bool redial(const Pending<Result<Connection>>& p, ConnectionImpl::Dial dial, const SocketAddr& fault,
              const Error& why);
  void start_accept(const Pending<Result<Connection>>& p);
  void cancel_accept(const Pending<Result<Connection>>& p);
  void start_accepting();
  void stop_accepting();
  void start_wait_online(Duration limit, const Pending<Status>& p);
  void start_close(Duration limit, const Pending<bool>& p);
  void close_now();

  // Any thread.
  EndpointAddr addr_snapshot() const;
  AddrWatch watch_addr();
  NetReportWatch watch_net_report();
  std::atomic<bool> closed_flag{false};

 private:
  EndpointCore(asio::any_io_executor ex, EndpointConfig config);
  void start();
  void refuse(const Source& from, std::span<const std::uint8_t> pkt);
  bool online() const;
  void refresh_addr();
  void arm_rescan();
  Task<void> relay_status_loop(QueueReceiver<RelayStatus> statuses);
  Task<void> merge_lookup_answers(EndpointId id, QueueReceiver<EndpointAddr> answers, QueueSender<EndpointAddr> out);
  void finish_close();
  bool close_pending() const;

  Strand strand_;
  EndpointConfig config_;
  std::shared_ptr<const Identity> identity_;
  std::unique_ptr<TlsCredentials> tls_;
  std::shared_ptr<PathSocket> path_;
  std::shared_ptr<HolePuncher> puncher_;  // null when hole punching is off
  std::vector<std::shared_ptr<AddressLookup>> lookups_;
  std::unordered_map<CidKey, std::shared_ptr<ConnectionImpl>, CidHash> cids_;
  std::set<std::shared_ptr<ConnectionImpl>> conns_;
  std::vector<std::shared_ptr<ConnectionImpl>> touched_;
  std::set<ConnectionImpl*> blocked_;

  bool accepting_ = false;
  std::size_t handshaking_incoming_ = 0;
  std::deque<std::shared_ptr<ConnectionImpl>> incoming_;
  std::deque<Pending<Result<Connection>>> accept_waiters_;

  bool relay_active_ = false;
  RelayStatus relay_status_;
  std::vector<Pending<Status>> online_waiters_;
  asio::steady_timer rescan_timer_;
  asio::cancellation_signal relay_status_cancel_;
  std::atomic<bool> relay_status_loop_running_{false};

  bool closed_ = false;
  bool close_finished_ = false;
  std::vector<Pending<bool>> close_waiters_;
  asio::steady_timer close_timer_;

  mutable std::mutex addr_mu_;
  EndpointAddr addr_;
  std::vector<QueueSender<EndpointAddr>> addr_watchers_;
  std::optional<NetReport> report_;
  std::vector<QueueSender<NetReport>> report_watchers_;
  // The interface addresses at the last rescan: a change means another network.
  std::vector<SocketAddr> last_local_;
};

}  // namespace zof::net::detail
