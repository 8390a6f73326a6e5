// The path socket on its own: batched UDP I/O, datagram classification,
// path choice between direct addresses and a relay, learning addresses.
#include "net/path_socket.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "net/fake_relay.hpp"
#include "net/identity.hpp"
#include "net/test_util.hpp"

namespace zof::net {
namespace {

using namespace std::chrono_literals;
using test::on_strand;
using test::run_next;

// Runs PathSocket objects over loopback UDP and an in-process relay hub, checking what arrives and
// which path each send picked. A Side couples one socket with its strand and a Recorder; setup and
// sends go through on_strand, while arriving datagrams are copied under the Recorder's mutex and
// the test thread blocks in wait() for them. Time is an argument to the calls under test, so trust
// and quiet periods are crossed by adding to t0 instead of sleeping.
struct Recorder : PathSocket::Receiver {
  void on_datagram(const Source& from, std::span<std::uint8_t> data, TimePoint) override {
    std::lock_guard lock(mu);
    // The span is valid only during the call, so the bytes are copied before they are kept.
    got.emplace_back(from, Bytes(data.begin(), data.end()));
    cv.notify_all();
  }
  void on_batch_end(TimePoint) override {}
  void on_writable() override {}
  void on_discovery(const Source& from, ByteSpan data) override {
    std::lock_guard lock(mu);
    discovery.emplace_back(from, Bytes(data.begin(), data.end()));
    cv.notify_all();
  }
  // Waits (bounded) until n datagrams arrived; returns how many did.
  std::size_t wait(std::size_t n, bool discovery_queue = false) {
    std::unique_lock lock(mu);
    auto& q = discovery_queue ? discovery : got;
    // The predicate also covers datagrams that came before the wait began. On timeout the smaller
    // count is returned, so the caller's assertion shows the shortfall.
    cv.wait_for(lock, 10s, [&] { return q.size() >= n; });
    return q.size();
  }
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. Tests lock it before reading elements, because another arrival could reallocate
  // the vector.
  std::vector<std::pair<Source, Bytes>> got, discovery;
};


struct Side {
  Side(Runtime& rt, bool gso, bool gro) : strand(asio::make_strand(rt.executor())) {
    PathSocket::Options o;
    // Port 0 lets the kernel pick a free port, so several Sides can coexist; addr() reads back the
    // port actually bound.
    o.bind_v4 = SocketAddr::v4({127, 0, 0, 1}, 0);
    o.gso = gso;
    o.gro = gro;
    auto opened = PathSocket::open(strand, o);
    if (!opened.ok()) {
      ADD_FAILURE() << opened.error().to_string();
      // A constructor has no result to return, and every later use would dereference a null ps.
      std::abort();
    }
    ps = std::move(opened).value();
    on_strand(strand, [this] {
      ps->start(rec);
      return 0;
    });
  }
  ~Side() {
    // Closing must happen on the strand and finish before the members go away, since the socket
    // was given a reference to rec.
    on_strand(strand, [this] {
      ps->close();
      return 0;
    });
  }
  SocketAddr addr() const { return ps->bound_addresses().front(); }
  Strand strand;
  Recorder rec;
  std::shared_ptr<PathSocket> ps;
};

EndpointId some_id(std::uint8_t n) {
  // Every call generates a new identity, so the same n does not give the same id twice; a test
  // that needs the id again must keep it.
  auto id = Identity::generate()->id();
  id[31] ^= n;  // distinct; validity does not matter to the path socket
  return id;
}

TEST(PathSocket, BatchesArriveAsSeparateDatagramsWithAndWithoutOffload) {
  Runtime rt(2);
  struct Case {
    bool gso, gro;
  };
  // Send and receive offload are switched independently, and the receiver must see the same
  // datagrams in all four combinations.
  for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "gso=" << c.gso << " gro=" << c.gro);
    Side a(rt, c.gso, c.gro), b(rt, c.gso, c.gro);
    // Ten full segments and a short last one, each filled with its index.
    Bytes batch;
    // The batch is 10 * 1200 + 500 = 12500 bytes, which a segment size of 1200 cuts into 11
    // datagrams. Since each is filled with its index, a wrong boundary or order shows in the first
    // or last byte.
    for (int i = 0; i < 10; ++i) batch.insert(batch.end(), 1200, static_cast<std::uint8_t>(i));
    batch.insert(batch.end(), 500, 10);
    const auto r = on_strand(a.strand, [&] {
      auto p = a.ps->peer(some_id(1));
      // With no relay and nothing confirmed yet, send() falls through to the candidate addresses,
      // here just b's.
      a.ps->add_addr_info(*p, EndpointAddr{*p->id(), std::nullopt, {b.addr()}}, std::chrono::steady_clock::now());
      return a.ps->send(*p, batch, 1200, std::chrono::steady_clock::now());
    });
    EXPECT_EQ(r, PathSocket::SendResult::Sent);
    ASSERT_EQ(b.rec.wait(11), 11u);
    std::lock_guard lock(b.rec.mu);
    for (int i = 0; i < 11; ++i) {
      const auto& [from, data] = b.rec.got[static_cast<std::size_t>(i)];
      EXPECT_EQ(from.kind, Source::Kind::Direct);
      EXPECT_EQ(from.addr, a.addr());
      EXPECT_EQ(data.size(), i < 10 ? 1200u : 500u);
      EXPECT_EQ(data.front(), i);
      EXPECT_EQ(data.back(), i);
    }
  }
}

TEST(PathSocket, DiscoveryDatagramsAreSetApart) {
  Runtime rt(2);
  Side a(rt, true, true), b(rt, true, true);
  Bytes disco(kDiscoveryMagic.begin(), kDiscoveryMagic.end());
  // Type 7 lies outside the relay range 0x10 to 0x1f, so this is discovery between endpoints.
  disco.push_back(7);
  const Bytes quic{0xc0, 0, 0, 0, 1, 8};
  on_strand(a.strand, [&] {
    a.ps->send_to(Source::direct(b.addr()), disco);
    a.ps->send_to(Source::direct(b.addr()), quic);
    return 0;
  });
  ASSERT_EQ(b.rec.wait(1), 1u);
  ASSERT_EQ(b.rec.wait(1, true), 1u);
  std::lock_guard lock(b.rec.mu);
  EXPECT_EQ(b.rec.got[0].second, quic);
  EXPECT_EQ(b.rec.discovery[0].second, disco);
  EXPECT_TRUE(is_discovery_datagram(disco));
  EXPECT_FALSE(is_discovery_datagram(quic));
  // Five bytes are a true prefix of the six-byte magic, yet too short to count as discovery.
  EXPECT_FALSE(is_discovery_datagram(ByteSpan(disco.data(), 5)));
}

TEST(PathSocket, RelayCarriesUntilADirectAddressIsConfirmed) {
  Runtime rt(2);
  Side a(rt, true, true), b(rt, true, true);
  auto hub = std::make_shared<test::FakeRelayHub>();
  auto a_identity = Identity::generate();
  const EndpointId b_id = some_id(2);
  auto [b_inbox_tx, b_inbox_rx] = make_queue<RelayDatagram>();
  // The hub delivers for b_id into this queue, not into b's path socket, so relayed copies and
  // direct copies can be counted separately.
  hub->attach(b_id, std::move(b_inbox_tx));
  auto [a_inbox_tx, a_inbox_rx] = make_queue<RelayDatagram>();
  auto [a_status_tx, a_status_rx] = make_queue<RelayStatus>();
  auto relay = std::make_shared<test::FakeRelayTransport>(
      hub, RelayContext{rt.executor(), a_identity, {"https://relay.test/"}, std::nullopt, std::move(a_inbox_tx), std::move(a_status_tx), {}},
      true);
  on_strand(a.strand, [&] {
    a.ps->attach_relay(relay, std::move(a_inbox_rx));
    return 0;
  });
  const Bytes pkt(100, 0x41);
  const auto t0 = std::chrono::steady_clock::now();
  auto p = on_strand(a.strand, [&] {
    auto p = a.ps->peer(b_id);
    // The address is learned at t0 and the send is also at t0, inside kProbeWindow, so the batch
    // goes both ways.
    a.ps->add_addr_info(*p, EndpointAddr{b_id, "https://relay.test/", {b.addr()}}, t0);
    a.ps->send(*p, pkt, pkt.size(), t0);
    return p;
  });
  // Relayed, and probed directly at the same time.
  EXPECT_EQ(p->selected(), PathKind::Relayed);
  EXPECT_EQ(hub->delivered(), 1u);
  auto via_relay = run_next(rt, b_inbox_rx);
  ASSERT_TRUE(via_relay.has_value());
  EXPECT_EQ(via_relay->source, a_identity->id());
  EXPECT_EQ(b.rec.wait(1), 1u);

  // An authenticated packet from the direct address makes it the path.
  on_strand(a.strand, [&] {
    a.ps->note_authenticated(*p, Source::direct(b.addr()), t0);
    a.ps->send(*p, pkt, pkt.size(), t0);
    return 0;
  });
  EXPECT_EQ(p->selected(), PathKind::Direct);
  EXPECT_EQ(p->direct_path(), b.addr());
  // An unchanged count shows that a confirmed address is used alone, without a relay copy.
  EXPECT_EQ(hub->delivered(), 1u);
  EXPECT_EQ(b.rec.wait(2), 2u);

  // Quiet for longer than the trust period: back to the relay.
  on_strand(a.strand, [&] {
    // That is 7.5 s after the last authenticated packet, past the 6.5 s of kDirectTrust.
    a.ps->send(*p, pkt, pkt.size(), t0 + kDirectTrust + 1s);
    return 0;
  });
  EXPECT_EQ(p->selected(), PathKind::Relayed);
  EXPECT_EQ(hub->delivered(), 2u);

  // Datagrams from the relay come up with the sender's id.
  hub->deliver(b_id, a_identity->id(), pkt);
  ASSERT_EQ(a.rec.wait(1), 1u);
  {
    std::lock_guard lock(a.rec.mu);
    EXPECT_EQ(a.rec.got[0].first.kind, Source::Kind::Relay);
    EXPECT_EQ(a.rec.got[0].first.relay_peer, b_id);
  }
}

TEST(PathSocket, LearnsAnUnknownDiallersAddressAndMergesItIntoItsPeer) {
  Runtime rt(2);
  Side a(rt, true, true), b(rt, true, true);
  const auto t0 = std::chrono::steady_clock::now();
  const EndpointId id = some_id(3);
  struct Out {
    PathSocket::SendResult no_path;
    std::shared_ptr<Peer> known, merged;
    std::optional<SocketAddr> learned;
  };
  auto out = on_strand(a.strand, [&] {
    Out o;
    // Known by id but with no address yet: nothing to send to.
    o.known = a.ps->peer(id);
    o.no_path = a.ps->send(*o.known, Bytes(10, 1), 10, t0);
    // A dialler's first packets came from b's address.
    auto stranger = a.ps->unidentified_peer(Source::direct(b.addr()), t0);
    // Confirmation needs no id: the stranger gets a direct path while still unidentified.
    a.ps->note_authenticated(*stranger, Source::direct(b.addr()), t0);
    o.learned = stranger->direct_path();
    a.ps->send(*stranger, Bytes(10, 2), 10, t0);
    // Its handshake proved it is `id`: the known peer takes over its path.
    o.merged = a.ps->identify(stranger, id);
    return o;
  });
  EXPECT_EQ(out.no_path, PathSocket::SendResult::NoPath);
  EXPECT_EQ(out.learned, b.addr());
  // Compares pointers: identify() must return the existing peer, not the stranger.
  EXPECT_EQ(out.merged, out.known);
  EXPECT_EQ(out.known->direct_path(), b.addr());
  // Only the stranger's send reached b; the NoPath attempt put nothing on the wire.
  EXPECT_EQ(b.rec.wait(1), 1u);
}

TEST(PathSocket, OnlyAQuietPathLetsQuicPacketsMoveItElsewhere) {
  Runtime rt(2);
  Side a(rt, true, true), b(rt, true, true), c(rt, true, true);
  const auto t0 = std::chrono::steady_clock::now();
  auto p = on_strand(a.strand, [&] {
    auto p = a.ps->peer(some_id(4));
    a.ps->add_addr_info(*p, EndpointAddr{*p->id(), std::nullopt, {b.addr()}}, t0);
    a.ps->note_authenticated(*p, Source::direct(b.addr()), t0);
    // A packet from an unknown address while b is lively: ignored.
    a.ps->note_authenticated(*p, Source::direct(c.addr()), t0 + 100ms);
    return p;
  });
  EXPECT_EQ(p->direct_path(), b.addr());
  on_strand(a.strand, [&] {
    // b has been quiet for longer than kRebindQuiet: the peer moved (NAT rebinding).
    a.ps->note_authenticated(*p, Source::direct(c.addr()), t0 + kRebindQuiet + 1s);
    return 0;
  });
  EXPECT_EQ(p->direct_path(), c.addr());
}

}  // namespace
}  // namespace zof::net
