// Test code only: a sender built from the project's pieces (a store, the
// share record and collection, the sharing side's serving or a fault-
// injecting blob server on a router), tickets for it, and a receiver's
// folders. Everything runs on loopback; the environment below keeps relay
// probes on this machine too.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "app/peer/endpoint_factory.hpp"
#include "app/peer/prepared_share.hpp"
#include "app/share/serving.hpp"
#include "app/peer/share_record.hpp"
#include "app/ticket/ticket.hpp"
#include "app/transfer/event.hpp"
#include "base/async.hpp"
#include "blobs/protocol.hpp"
#include "blobs/server.hpp"
#include "net/endpoint.hpp"
#include "net/identity.hpp"
#include "net/router.hpp"
#include "net/test_util.hpp"
#include "store/collection.hpp"
#include "store/store.hpp"
#include "store/test_support.hpp"

namespace zof::app::testing {

using namespace std::chrono_literals;
using net::test::run;
using store::testing::TempDir;

// Relays at a closed loopback port and random UDP ports, for every test of
// the binary.
class LoopbackEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("ZOF_RELAY_URL", "https://127.0.0.1:1/", 1);
    ::setenv("ZOF_PORT", "0", 1);
  }
};

inline Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the sender's blob server does with one request.
struct Plan {
  enum Kind {
    Serve,      // the whole response
    HangAfter,  // `after` response bytes, then nothing, the connection kept open
    DropAfter,  // `after` response bytes, then the connection closed
    CorruptAt,  // the whole response with one bit flipped in byte `after`
    EndAfter,   // `after` response bytes, then the stream finished as if complete
  };
  Kind kind = Serve;
  std::uint64_t after = 0;
  bool stop_accepting = false;  // then refuse new connections too: the sender looks gone
};
// By blob hash and the number of earlier requests for that hash.
using Planner = std::function<Plan(const blake3::Hash&, unsigned earlier)>;

class TestSender {
 public:
  explicit TestSender(Runtime& rt) : rt_(rt) {
    auto s = store::Store::open(dir_.path() / "store");
    if (!s.ok()) {
      ADD_FAILURE() << s.error().to_string();
      std::abort();
    }
    store_ = std::move(s).value();
    endpoint_ = net::test::bind_or_die(
        rt_, net::test::config({std::string(peer::kBlobsAlpn), std::string(peer::kDoneAlpn)}));
  }
  ~TestSender() { stop(); }
  TestSender(const TestSender&) = delete;
  TestSender& operator=(const TestSender&) = delete;

  // A share as the sharing side builds it: the record, then the files.
  Bytes32 share(const std::string& name, const std::vector<std::pair<std::string, Bytes>>& files) {
    peer::PreparedShare prepared;
    prepared.name = name;
    for (const auto& [entry, content] : files) {
      Bytes32 hash = add(content);
      prepared.entries.push_back(peer::ShareEntry{entry, hash, content.size()});
    }
    auto root = peer::build_share_record(*store_, prepared);
    EXPECT_TRUE(root.ok()) << root.error().to_string();
    return keep(std::move(root).value());
  }

  // A hand-made collection: each entry's name and blob content, in order
  // (the metadata record is an entry like any other here).
  Bytes32 share_raw(const std::vector<std::pair<std::string, Bytes>>& entries) {
    std::vector<store::CollectionEntry> list;
    for (const auto& [name, content] : entries) list.push_back({name, blake3::Hash{add(content)}});
    auto root = store::store_collection(*store_, list);
    EXPECT_TRUE(root.ok()) << root.error().to_string();
    return keep(std::move(root).value());
  }

  // A root blob that is no collection at all.
  Bytes32 share_root_bytes(const Bytes& root) { return add(root); }

  // Serves as a running share does (one receiver at a time, Sending and
  // Delivered events, the completion ping), with the store's blob server.
  void serve_as_share(const Bytes32& root) {
    blobs::ServeOptions options;
    options.on_request = [log = log_](const blobs::RequestLog& r) { log->record(r.hash, r.bytes_sent); };
    auto [tx, rx] = make_queue<TransferEvent>();
    events_ = std::move(rx);
    auto serving = share::start_serving_with(endpoint_, blobs::make_handler(store_, options), root, std::move(tx));
    router_ = serving.router;
    share_events_ = serving.events;
    wait_until_accepting();
  }

  // Serves the blob protocol alone, each request as the planner says.
  void serve_with_faults(Planner planner) {
    auto state = std::make_shared<FaultState>(FaultState{store_, endpoint_, std::move(planner), log_});
    std::vector<std::pair<std::string, net::Router::Handler>> handlers;
    handlers.emplace_back(std::string(peer::kBlobsAlpn),
                          [state](net::Connection c) { return fault_connection(std::move(c), state); });
    router_ = net::Router::start(endpoint_, std::move(handlers));
    wait_until_accepting();
  }

  std::string ticket(const Bytes32& root, bool full = true) const {
    ticket::Ticket t;
    t.endpoint_id = endpoint_->id();
    if (full) t.direct_addresses = net::test::loopback_addr(*endpoint_).direct_addresses;
    t.hash = root;
    return ticket::format_ticket(t);
  }

  // Response bytes sent and requests answered for a blob so far.
  std::uint64_t bytes_sent(const Bytes32& hash) const { return log_->bytes(blake3::Hash{hash}); }
  unsigned requests(const Bytes32& hash) const { return log_->requests(blake3::Hash{hash}); }
  // Requests that arrived for a blob, answered in full or not.
  unsigned asked(const Bytes32& hash) const { return log_->asked(blake3::Hash{hash}); }

  // Delivered events of the share so far (serve_as_share), waiting up to 10 s
  // for at least `at_least`.
  unsigned delivered(unsigned at_least) {
    for (int i = 0; i < 1000; ++i) {
      while (auto e = events_.try_pop()) {
        if (std::holds_alternative<event::Delivered>(*e)) ++delivered_;
      }
      if (delivered_ >= at_least) break;
      std::this_thread::sleep_for(10ms);
    }
    return delivered_;
  }

  void stop() {
    if (share_events_) share_events_->close();
    if (router_) {
      run(rt_, [](std::shared_ptr<net::Router> r) -> Task<bool> {
        (void)co_await r->shutdown(std::chrono::seconds(5));
        co_return true;
      }(router_));
      router_.reset();
    } else if (endpoint_) {
      net::test::close_all(rt_, {endpoint_});
    }
  }

  const std::shared_ptr<store::Store>& store() const { return store_; }
  Bytes32 hash_of(const Bytes& content) { return add(content); }

 private:
  class Log {
   public:
    void record(const blake3::Hash& h, std::uint64_t bytes) {
      std::lock_guard l(mu_);
      bytes_[h] += bytes;
      ++requests_[h];
    }
    unsigned count_request(const blake3::Hash& h) {
      std::lock_guard l(mu_);
      return seen_[h]++;
    }
    std::uint64_t bytes(const blake3::Hash& h) const {
      std::lock_guard l(mu_);
      auto it = bytes_.find(h);
      return it == bytes_.end() ? 0 : it->second;
    }
    unsigned requests(const blake3::Hash& h) const {
      std::lock_guard l(mu_);
      auto it = requests_.find(h);
      return it == requests_.end() ? 0 : it->second;
    }
    unsigned asked(const blake3::Hash& h) const {
      std::lock_guard l(mu_);
      auto it = seen_.find(h);
      return it == seen_.end() ? 0 : it->second;
    }

   private:
    mutable std::mutex mu_;
    std::map<blake3::Hash, std::uint64_t> bytes_;
    std::map<blake3::Hash, unsigned> requests_;
    std::map<blake3::Hash, unsigned> seen_;
  };

  struct FaultState {
    std::shared_ptr<store::Store> store;
    std::shared_ptr<net::Endpoint> endpoint;
    Planner planner;
    std::shared_ptr<Log> log;
  };

  // The router takes its first connection a moment after it starts; until
  // then the endpoint refuses handshakes. Dials until one gets through.
  void wait_until_accepting() {
    auto probe = net::test::bind_or_die(rt_, net::test::config({std::string(peer::kBlobsAlpn)}));
    bool accepted = false;
    for (int i = 0; i < 200 && !accepted; ++i) {
      accepted = run(rt_, [](std::shared_ptr<net::Endpoint> ep, net::EndpointAddr to) -> Task<bool> {
        auto c = co_await ep->connect(std::move(to), std::string(peer::kBlobsAlpn), std::chrono::seconds(2));
        if (!c.ok()) co_return false;
        c->close(0, "ready");
        co_return true;
      }(probe, net::test::loopback_addr(*endpoint_)));
      if (!accepted) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(accepted) << "the test sender never accepted a connection";
    net::test::close_all(rt_, {probe});
  }

  static Task<void> fault_request(net::Connection conn, net::BiStream s, std::shared_ptr<FaultState> st) {
    auto reading = s.recv.read_to_end(blobs::kMaxRequestSize);
    auto frame = co_await std::move(reading);
    if (!frame.ok()) co_return;
    auto req = blobs::parse_request(*frame);
    if (!req.ok()) co_return;
    Plan plan = st->planner(req->hash, st->log->count_request(req->hash));
    auto enc = st->store->encode(req->hash, req->ranges);
    if (!enc.ok()) {
      s.send.reset(static_cast<std::uint64_t>(blobs::ErrorCode::NotFound));
      co_return;
    }
    Bytes buf(16384);
    std::uint64_t sent = 0;
    for (;;) {
      std::size_t want = buf.size();
      if (plan.kind != Plan::Serve && plan.kind != Plan::CorruptAt) {
        if (sent >= plan.after) break;
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, plan.after - sent));
      }
      auto n = enc->next(std::span(buf).first(want));
      if (!n.ok()) {
        s.send.reset(static_cast<std::uint64_t>(blobs::ErrorCode::Unavailable));
        co_return;
      }
      if (*n == 0) {
        auto finishing = s.send.finish();
        (void)co_await std::move(finishing);
        st->log->record(req->hash, sent);
        co_return;
      }
      if (plan.kind == Plan::CorruptAt && plan.after >= sent && plan.after < sent + *n) {
        buf[static_cast<std::size_t>(plan.after - sent)] ^= 0x10;
      }
      auto writing = s.send.write(std::span<const std::uint8_t>(buf).first(*n));
      if (!(co_await std::move(writing)).ok()) co_return;
      sent += *n;
    }
    st->log->record(req->hash, sent);
    if (plan.kind == Plan::EndAfter) {
      auto finishing = s.send.finish();
      (void)co_await std::move(finishing);
    }
    if (plan.stop_accepting) st->endpoint->stop_accepting();
    if (plan.kind == Plan::DropAfter) {
      // Let the bytes leave before the close overtakes them.
      auto pause = sleep_for(100ms);
      co_await std::move(pause);
      conn.close(7, "test drop");
      co_return;
    }
    auto waiting = conn.closed();
    (void)co_await std::move(waiting);
  }

  static Task<void> fault_connection(net::Connection conn, std::shared_ptr<FaultState> st) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto accepting = conn.accept_bi();
      auto stream = co_await std::move(accepting);
      if (!stream.ok()) co_return;
      asio::co_spawn(ex, fault_request(conn, std::move(*stream), st), asio::detached);
    }
  }

  Bytes32 add(const Bytes& content) {
    auto tag = store_->add_bytes(content);
    EXPECT_TRUE(tag.ok()) << tag.error().to_string();
    Bytes32 h = tag->hash().bytes;
    tags_.push_back(std::move(tag).value());
    return h;
  }
  Bytes32 keep(store::TempTag tag) {
    Bytes32 h = tag.hash().bytes;
    tags_.push_back(std::move(tag));
    return h;
  }

  Runtime& rt_;
  TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<net::Endpoint> endpoint_;
  std::shared_ptr<net::Router> router_;
  std::shared_ptr<share::ShareEvents> share_events_;
  EventReceiver events_;
  unsigned delivered_ = 0;
  std::vector<store::TempTag> tags_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// An endpoint id nobody uses, with a loopback UDP port that swallows every
// packet: a sender that is offline without refusing anything.
class OfflineSender {
 public:
  OfflineSender() : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string ticket(bool full) const {
    ticket::Ticket t;
    t.endpoint_id = id_;
    if (full) t.direct_addresses = {SocketAddr::v4({127, 0, 0, 1}, socket_.local_endpoint().port())};
    t.hash = Bytes32{1, 2, 3};
    return ticket::format_ticket(t);
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  net::EndpointId id_ = net::Identity::generate()->id();
};

}  // namespace zof::app::testing
