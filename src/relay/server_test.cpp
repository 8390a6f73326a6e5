// zof-relay as a process on loopback, driven frame by frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <boost/asio/ip/udp.hpp>

#include "base/diag.hpp"

#include "relay/test_support.hpp"

namespace zof::relay::test {
namespace {

// Byte i is seed + 7 * i modulo 256, so payload(3, 1) is 1, 8, 15. Different seeds give different
// contents, which lets a test tell apart packets that were mixed up, cut or shifted. With n = 0
// the result is empty.
Bytes payload(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// A logged-in raw connection.
std::unique_ptr<RawConn> login(std::uint16_t port, const KeyPair& kp) {
  // The connection is held by pointer so that a test can hang up with reset(). A failed step is
  // recorded by EXPECT_TRUE but does not stop here, so the caller still gets the object.
  auto c = std::make_unique<RawConn>(port);
  EXPECT_TRUE(c->upgrade());
  EXPECT_TRUE(c->login(kp));
  return c;
}

// Reads on to the next Close frame. The result is nullopt when none came, so callers assert on it
// before they look at the reason.
std::optional<CloseView> read_close(RawConn& c) {
  auto f = c.read_until(FrameType::Close);
  if (!f) return std::nullopt;
  return parse_close(*f).value();
}

TEST(RelayServer, HttpsProbeAndUpgradeRules) {
  RelayProcess relay;
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      // The relay path without the upgrade headers, or with another protocol.
      {"GET /zof-relay HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426 Upgrade Required"},
      {"GET /zof-relay HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required"},
      {"POST /zof-relay HTTP/1.1\r\nHost: x\r\nUpgrade: zof-relay/1\r\nConnection: Upgrade\r\n"
       "Content-Length: 0\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required"},
  };
  // Each case gets its own connection, because serve_http() hangs up after a 426 and the other
  // requests ask for a close themselves. Only the start of the response is compared, so the
  // headers may change freely.
  for (const auto& c : cases) {
    RawConn conn(relay.port());
    std::string res = conn.http(c.request);
    EXPECT_EQ(res.substr(0, c.status.size()), c.status) << c.request;
    if (c.status.find("200") != std::string::npos) {
      // The body "pong\n" is five bytes long and ends the response, hence the last five bytes are
      // compared.
      EXPECT_EQ(res.substr(res.size() - 5), "pong\n");
    }
  }
  // Token matching is case-insensitive and lists are allowed.
  RawConn conn(relay.port());
  EXPECT_TRUE(conn.upgrade(
      "GET /zof-relay HTTP/1.1\r\nHost: x\r\nUpgrade: other, ZOF-RELAY/1\r\nConnection: keep-alive, upgrade\r\n\r\n"));
  // The challenge is sent only after the 101 response, so reading it shows that the relay really
  // moved on to the login.
  conn.read_challenge();
  // Probes reuse one connection.
  RawConn keep(relay.port());
  // Both requests go out in one write, so the second may already sit in the relay's buffer while
  // the first is answered, and it must not be lost. The first has no Connection header, which in
  // HTTP/1.1 means keep open; the second ends the connection.
  keep.write(as_bytes("GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string both = keep.http("");
  auto first = both.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos) << both;
  // The search resumes one character past the first match, so it can only succeed on a second
  // response.
  EXPECT_NE(both.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << both;
}

TEST(RelayServer, LoginRefusesWrongKeysAndReplays) {
  RelayProcess relay;
  KeyPair alice = KeyPair::generate(), mallory = KeyPair::generate();

  // Claiming alice's id with mallory's key.
  {
    RawConn c(relay.port());
    ASSERT_TRUE(c.upgrade());
    Challenge ch = c.read_challenge();
    Bytes exp = c.exporter();
    // The signature is genuine and covers the right message for this connection. The one thing
    // wrong is that mallory's key does not belong to the claimed id, so nothing else can cause the
    // refusal.
    c.write(encode_auth(alice.id, mallory.sign(auth_message(ch, exp, alice.id))));
    auto close = read_close(c);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->reason, CloseReason::AuthFailed);
    EXPECT_TRUE(c.at_eof());
  }
  // Replaying a signature that was good on an earlier connection.
  Signature seen;
  {
    RawConn c(relay.port());
    ASSERT_TRUE(c.upgrade());
    Challenge ch = c.read_challenge();
    Bytes exp = c.exporter();
    // The signed message mixes the relay's challenge with this connection's TLS exporter value. It
    // is kept in seen and must succeed here first, otherwise the refusal in the next block would
    // prove nothing.
    seen = alice.sign(auth_message(ch, exp, alice.id));
    c.write(encode_auth(alice.id, seen));
    auto ok = c.read_frame();
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->first, FrameType::AuthOk);
  }
  {
    RawConn c(relay.port());
    ASSERT_TRUE(c.upgrade());
    c.read_challenge();
    // This connection has its own challenge and exporter value, so the relay checks the old
    // signature against a different message and must refuse it.
    c.write(encode_auth(alice.id, seen));
    auto close = read_close(c);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->reason, CloseReason::AuthFailed);
  }
  // Sending packets before logging in is not a login.
  {
    RawConn c(relay.port());
    ASSERT_TRUE(c.upgrade());
    c.read_challenge();
    c.write(encode_packet(FrameType::SendPacket, alice.id, payload(10, 1)));
    // authenticate() accepts only Auth as the first frame and hangs up on any other without a
    // Close frame, so the end of the stream is expected directly.
    EXPECT_TRUE(c.at_eof());
  }
  // After all that, alice is not connected: a packet to her finds nobody.
  KeyPair bob = KeyPair::generate();
  auto b = login(relay.port(), bob);
  b->write(encode_packet(FrameType::SendPacket, alice.id, payload(10, 1)));
  auto gone = b->read_until(FrameType::PeerGone);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(parse_peer_gone(*gone).value().id, alice.id);
}

TEST(RelayServer, ForwardsOnlyToTheAddressedClientWithTheProvenSource) {
  RelayProcess relay;
  KeyPair a = KeyPair::generate(), b = KeyPair::generate(), c = KeyPair::generate();
  auto ca = login(relay.port(), a), cb = login(relay.port(), b), cc = login(relay.port(), c);

  // The sizes cover the edges: an empty datagram, a single byte, an ordinary packet and the
  // largest one allowed.
  std::vector<Bytes> sent = {payload(0, 0), payload(1, 1), payload(1200, 2), payload(kMaxDatagram, 3)};
  for (auto& p : sent) ca->write(encode_packet(FrameType::SendPacket, b.id, p));
  // A marker for c goes after them: c must see the marker first and only it.
  ca->write(encode_packet(FrameType::SendPacket, c.id, payload(5, 9)));
  for (auto& p : sent) {
    auto f = cb->read_until(FrameType::RecvPacket);
    ASSERT_TRUE(f.has_value());
    auto pk = parse_packet(*f).value();
    EXPECT_EQ(pk.id, a.id);  // the relay names the proven sender
    EXPECT_EQ(Bytes(pk.datagram.begin(), pk.datagram.end()), p);
  }
  // Had the relay copied b's packets to c as well, one of them would be the first RecvPacket here
  // instead of the five-byte marker.
  auto marker = cc->read_until(FrameType::RecvPacket);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(Bytes(marker->begin() + kIdSize, marker->end()), payload(5, 9));

  // And back: b answers a.
  cb->write(encode_packet(FrameType::SendPacket, a.id, payload(30, 4)));
  auto back = ca->read_until(FrameType::RecvPacket);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(parse_packet(*back).value().id, b.id);

  std::string st = relay.status_now();
  EXPECT_EQ(status_field(st, "clients"), 3u);
  // Four packets to b, the marker to c and the answer to a make six.
  EXPECT_EQ(status_field(st, "packets"), sent.size() + 2);
  // The counter holds datagram bytes only, without frame headers or ids: the four sizes sent to b,
  // then 5 for the marker and 30 for the answer.
  EXPECT_EQ(status_field(st, "bytes"), 0u + 1 + 1200 + kMaxDatagram + 5 + 30);
  EXPECT_EQ(status_field(st, "drops"), 0u);
  // The exact shape: the fixed prefix, then these fields in this order, each a number.
  std::string expected_shape = "zof-relay: status";
  // The line is rebuilt from its own numbers and compared whole, so an extra, missing or reordered
  // field fails even though each value was found. The two addr fields are there because address
  // discovery runs by default.
  for (const char* f : {"clients", "connections", "packets", "bytes", "drops", "unknown", "addr_probes", "addr_answers"}) {
    expected_shape += str_cat(" ", f, "=", status_field(st, f));
  }
  EXPECT_EQ(st, expected_shape);
}

TEST(RelayServer, PeerGoneForUnknownAndDepartedIds) {
  RelayProcess relay;
  KeyPair a = KeyPair::generate(), b = KeyPair::generate(), nobody = KeyPair::generate();
  auto ca = login(relay.port(), a);
  ca->write(encode_packet(FrameType::SendPacket, nobody.id, payload(20, 1)));
  auto g = ca->read_until(FrameType::PeerGone);
  ASSERT_TRUE(g.has_value());
  auto gone = parse_peer_gone(*g).value();
  EXPECT_EQ(gone.id, nobody.id);
  EXPECT_EQ(gone.reason, GoneReason::Unknown);

  auto cb = login(relay.port(), b);
  ca->write(encode_packet(FrameType::SendPacket, b.id, payload(20, 2)));
  // The relay notes a as a sender while it forwards this packet, and that is why a hears of b's
  // departure. Waiting for the packet makes sure the forwarding happened before b hangs up.
  ASSERT_TRUE(cb->read_until(FrameType::RecvPacket).has_value());
  cb.reset();  // b hangs up
  auto d = ca->read_until(FrameType::PeerGone);
  ASSERT_TRUE(d.has_value());
  auto departed = parse_peer_gone(*d).value();
  EXPECT_EQ(departed.id, b.id);
  EXPECT_EQ(departed.reason, GoneReason::Departed);
  // Only the packet to nobody counts as unknown. The departure notice is sent without a packet of
  // its own and must not raise the counter.
  EXPECT_EQ(status_field(relay.status_now(), "unknown"), 1u);
}

TEST(RelayServer, NewestConnectionForAnIdWins) {
  RelayProcess relay;
  KeyPair a = KeyPair::generate(), b = KeyPair::generate();
  auto ca = login(relay.port(), a);
  auto old_b = login(relay.port(), b);
  auto new_b = login(relay.port(), b);
  // The old connection must be told why it ends, and then end. Once its Close has arrived the
  // replacement is complete, so the packet sent next can only go to the new connection.
  auto close = read_close(*old_b);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->reason, CloseReason::Replaced);
  EXPECT_TRUE(old_b->at_eof());
  ca->write(encode_packet(FrameType::SendPacket, b.id, payload(40, 5)));
  auto f = new_b->read_until(FrameType::RecvPacket);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(parse_packet(*f).value().id, a.id);
  // The replaced connection going away must not make b look departed.
  EXPECT_EQ(status_field(relay.status_now(), "clients"), 2u);
}

TEST(RelayServer, BadFramesCloseTheConnection) {
  RelayProcess relay;
  KeyPair a = KeyPair::generate();
  struct Case {
    const char* what;
    Bytes bytes;
    CloseReason reason;
  } cases[] = {
      {"over the size limit", Bytes{0x10, 0x01, 0x00, 0x21}, CloseReason::TooLarge},
      {"unknown type", encode_frame(static_cast<FrameType>(0x7f), {}), CloseReason::Protocol},
      {"a server-only frame", encode_challenge(Challenge{}), CloseReason::Protocol},
      {"short packet", encode_frame(FrameType::SendPacket, Bytes(31)), CloseReason::Protocol},
      {"short ping", encode_frame(FrameType::Ping, Bytes(7)), CloseReason::Protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case logs in afresh, since the one before it ended its connection. The first case
    // writes just four bytes, so the relay must refuse the frame from its start, without waiting
    // for a payload that never comes.
    auto conn = login(relay.port(), a);
    conn->write(c.bytes);
    auto close = read_close(*conn);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->reason, c.reason);
    // The Close frame must be the last thing sent, with the end of the stream right behind it.
    EXPECT_TRUE(conn->at_eof());
  }
}

TEST(RelayServer, IdleClientsAreDroppedAndPingsAnswered) {
  RelayProcess relay({"--keepalive", "1", "--idle-timeout", "2"});
  KeyPair a = KeyPair::generate();
  auto conn = login(relay.port(), a);
  conn->write(encode_ping(FrameType::Ping, 77));
  auto pong = conn->read_until(FrameType::Pong);
  ASSERT_TRUE(pong.has_value());
  // The pong must carry the token of the ping, here 77, since that is how a client matches the
  // two.
  EXPECT_EQ(parse_ping(*pong).value(), 77u);
  // Read frames without answering the relay's pings until it gives up.
  std::optional<CloseView> close;
  // The relay checks for idleness once per keepalive, here every second, so the Close is due two
  // or three ticks after the client's last frame. The limit of 20 frames ends the test if the
  // relay only ever pings.
  for (int i = 0; i < 20 && !close; ++i) {
    auto f = conn->read_frame();
    ASSERT_TRUE(f.has_value());
    if (f->first == FrameType::Close) close = parse_close(f->second).value();
  }
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->reason, CloseReason::Idle);
}

TEST(RelayServer, FullQueueDropsPacketsAndCountsThem) {
  // The smallest queue the relay accepts, and a receiver that does not read.
  RelayProcess relay({"--queue-bytes", "70000"});
  KeyPair a = KeyPair::generate(), b = KeyPair::generate();
  auto ca = login(relay.port(), a);
  auto cb = login(relay.port(), b);
  // 64 MiB: more than the kernel buffers on both sides plus the queue hold.
  constexpr int kPackets = 1024;
  Bytes big = payload(kMaxDatagram, 1);
  Bytes frame = encode_packet(FrameType::SendPacket, b.id, big);
  // Nothing is read from cb during this loop, so first the kernel buffers and then b's queue in
  // the relay fill up. The relay must keep reading from a all the same and drop what does not fit.
  for (int i = 0; i < kPackets; ++i) ca->write(frame);
  // A round trip through the relay: everything sent before is processed.
  ca->write(encode_ping(FrameType::Ping, 5));
  ASSERT_TRUE(ca->read_until(FrameType::Pong).has_value());
  std::string st = relay.status_now();
  std::uint64_t drops = status_field(st, "drops"), forwarded = status_field(st, "packets");
  EXPECT_GT(drops, 0u);
  // A packet is counted once, either as dropped or as forwarded. Forwarded means accepted into b's
  // queue, not yet written, so those packets can still be read below.
  EXPECT_EQ(drops + forwarded, static_cast<std::uint64_t>(kPackets));
  // What was not dropped arrives, intact and in order of sending.
  std::uint64_t got = 0;
  // Reading from b lets the relay's writer go on. If fewer packets arrive than were counted as
  // forwarded, read_until() yields nothing and the test stops.
  while (got < forwarded) {
    auto f = cb->read_until(FrameType::RecvPacket);
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->size(), kIdSize + kMaxDatagram);
    ++got;
  }
  EXPECT_EQ(got, forwarded);
}

TEST(RelayServer, ConnectionCap) {
  RelayProcess relay({"--max-connections", "2"});
  KeyPair a = KeyPair::generate(), b = KeyPair::generate(), c = KeyPair::generate();
  auto ca = login(relay.port(), a);
  auto cb = login(relay.port(), b);
  // The third connection is closed at once, before TLS.
  EXPECT_THROW(RawConn third(relay.port()), std::exception);
  cb.reset();
  // The relay learns of the hang-up only when its read fails, some time after reset(), so the
  // counter is polled. Connecting before it has dropped to 1 could still hit the cap.
  ASSERT_TRUE(eventually([&] { return status_field(relay.status_now(), "connections") == 1; }));
  auto cc = login(relay.port(), c);
  // The freed place must give a full session, and the client that stayed connected throughout must
  // still be able to send.
  ca->write(encode_packet(FrameType::SendPacket, c.id, payload(3, 3)));
  EXPECT_TRUE(cc->read_until(FrameType::RecvPacket).has_value());
}

TEST(RelayServer, SigtermTellsClientsAndExitsCleanly) {
  RelayProcess relay;
  KeyPair a = KeyPair::generate();
  auto ca = login(relay.port(), a);
  relay.signal(SIGTERM);
  auto close = read_close(*ca);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->reason, CloseReason::ShuttingDown);
  EXPECT_TRUE(ca->at_eof());
  EXPECT_EQ(relay.wait_exit(), 0);
  auto lines = relay.lines();
  // The checks below index back to the third line from the end, so there must be at least three.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "zof-relay: shutting down (SIGTERM)");
  EXPECT_EQ(lines.back(), "zof-relay: stopped");
  // The last status line comes between the shutdown message and "stopped", and by then the client
  // must have been taken off the count.
  EXPECT_EQ(status_field(lines[lines.size() - 2], "clients"), 0u);
}

TEST(RelayServer, PeriodicStatusLineAndOptionErrors) {
  RelayProcess relay({"--status-interval", "1"});
  // rfind with position 0 matches only at the start of the line. The space after the 0 closes the
  // field, so the whole value is compared.
  auto l = relay.wait_line([](const std::string& s) { return s.rfind("zof-relay: status clients=0 ", 0) == 0; });
  EXPECT_TRUE(l.has_value());
  // A queue below the accepted minimum, a keepalive of zero and an option that does not exist:
  // each must keep the relay from starting, which shows as an exception from the constructor.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--queue-bytes", "100"},
                                       std::vector<std::string>{"--keepalive", "0"},
                                       std::vector<std::string>{"--frobnicate", "1"}}) {
    EXPECT_THROW(RelayProcess p(bad), std::runtime_error) << bad[0];
  }
}

}  // namespace
}  // namespace zof::relay::test

namespace zof::relay::test {
namespace {

// Derives the probe key as authenticate() does on the relay's side, from the same TLS session and
// the same label. Both ends thus hold the key without it ever being sent.
AddrKey addr_key_of(RawConn& c) {
  Bytes k = c.exporter(kAddrExporterLabel);
  AddrKey key;
  std::copy(k.begin(), k.end(), key.begin());
  return key;
}

// Random nonces keep one probe from being taken for a repeat of another, which the relay would
// leave unanswered.
AddrNonce fresh_nonce() {
  AddrNonce n;
  randombytes_buf(n.data(), n.size());
  return n;
}

TEST(RelayServer, AddressDiscoveryAnswersItsLoggedInClientsWithWhatItSaw) {
  RelayProcess relay;
  ASSERT_EQ(relay.addr_ports().size(), 2u);
  KeyPair kp = KeyPair::generate();
  auto conn = login(relay.port(), kp);
  // The ports come right after AuthOk; a ping round trip gets past them.
  conn->write(encode_ping(FrameType::Ping, 7));
  ASSERT_TRUE(conn->read_until(FrameType::Pong));
  ASSERT_EQ(conn->addr_ports(), relay.addr_ports());
  const AddrKey key = addr_key_of(*conn);

  // One socket probes both ports, so the two answers must name the same address.
  UdpPeer udp;
  std::vector<SocketAddr> seen;
  for (std::uint16_t port : relay.addr_ports()) {
    const AddrNonce nonce = fresh_nonce();
    udp.send(encode_addr_probe(key, kp.id, nonce), port);
    auto answer = udp.receive();
    ASSERT_TRUE(answer.has_value()) << "no answer on port " << port;
    // The nonce can be read without the key and tells which probe an answer belongs to; opening
    // the answer with the key comes after that.
    EXPECT_EQ(peek_answer_nonce(*answer).value(), nonce);
    auto mapped = open_answer(key, kp.id, *answer);
    ASSERT_TRUE(mapped.ok()) << mapped.error().to_string();
    seen.push_back(*mapped);
  }
  // No NAT on loopback: both ports saw the socket itself.
  EXPECT_EQ(seen[0], udp.local());
  EXPECT_EQ(seen[1], udp.local());
}

// Probes the relay must not answer, each followed by a genuine one: the next
// datagram to arrive must be the genuine probe's answer.
TEST(RelayServer, AddressDiscoveryStaysSilentForStrangersForgeriesAndReplays) {
  RelayProcess relay;
  KeyPair kp = KeyPair::generate(), stranger = KeyPair::generate();
  auto conn = login(relay.port(), kp);
  conn->write(encode_ping(FrameType::Ping, 7));
  ASSERT_TRUE(conn->read_until(FrameType::Pong));
  const AddrKey key = addr_key_of(*conn);
  const std::uint16_t port = relay.addr_ports().at(0);
  UdpPeer udp;

  const AddrNonce used = fresh_nonce();
  udp.send(encode_addr_probe(key, kp.id, used), port);
  // This probe must be answered once, so that its nonce is on record when the same probe is sent
  // again below.
  ASSERT_TRUE(udp.receive().has_value());

  AddrKey other{};
  other[0] = 9;
  struct Case {
    const char* what;
    Bytes probe;
  } cases[] = {
      {"a replayed probe", encode_addr_probe(key, kp.id, used)},
      {"a probe with another key", encode_addr_probe(other, kp.id, fresh_nonce())},
      {"a probe for an id that is not logged in", encode_addr_probe(key, stranger.id, fresh_nonce())},
      {"a truncated probe", [&] {
         Bytes b = encode_addr_probe(key, kp.id, fresh_nonce());
         b.pop_back();
         return b;
       }()},
  };
  for (const Case& c : cases) {
    // The refused probe goes first and the genuine one right behind it. If the relay answered the
    // first, that answer would arrive with another nonce and fail the comparison, so no waiting
    // for silence is needed.
    udp.send(c.probe, port);
    const AddrNonce fresh = fresh_nonce();
    udp.send(encode_addr_probe(key, kp.id, fresh), port);
    auto answer = udp.receive();
    ASSERT_TRUE(answer.has_value()) << c.what;
    EXPECT_EQ(peek_answer_nonce(*answer).value(), fresh) << c.what << " was answered";
  }
  // Once the client has gone, its key opens nothing.
  conn.reset();
  std::string status;
  // The relay notices the hang-up a little later, so the test polls until the session is off the
  // count; a probe sent earlier might still be answered.
  ASSERT_TRUE(eventually([&] {
    status = relay.status_now();
    return status_field(status, "clients") == 0;
  })) << status;
  const auto before = status_field(relay.status_now(), "addr_answers");
  udp.send(encode_addr_probe(key, kp.id, fresh_nonce()), port);
  // Ten probes have been sent by now: the first one, two for each of the four cases, and this last
  // one. Waiting for the count shows that the last probe was handled, so an unchanged answer count
  // means refused and not merely pending.
  ASSERT_TRUE(eventually([&] { return status_field(relay.status_now(), "addr_probes") >= 10; }));
  EXPECT_EQ(status_field(relay.status_now(), "addr_answers"), before);
}

}  // namespace
}  // namespace zof::relay::test
