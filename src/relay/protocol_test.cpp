#include "relay/protocol.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstring>

#include "relay/relay_url.hpp"
#include "relay/token_bucket.hpp"

namespace zof::relay {
namespace {

EndpointId id_of(std::uint8_t b) {
  EndpointId id;
  id.fill(b);
  return id;
}

std::vector<Frame> split_all(FrameReader& r, ByteSpan stream, std::size_t chunk, std::vector<Bytes>& keep) {
  std::vector<Frame> out;
  for (std::size_t off = 0; off < stream.size(); off += chunk) {
    std::size_t n = std::min(chunk, stream.size() - off);
    auto dst = r.prepare(n);
    std::memcpy(dst.data(), stream.data() + off, n);
    r.commit(n);
    for (;;) {
      auto f = r.next();
      EXPECT_TRUE(f.ok());
      if (!f.ok() || !*f) break;
      keep.emplace_back((*f)->payload.begin(), (*f)->payload.end());
      out.push_back(**f);
    }
  }
  return out;
}

TEST(RelayProtocol, FramesSurviveAnySplitOfTheStream) {
  Bytes big(kMaxDatagram, 0xab);
  std::vector<Bytes> frames = {
      encode_challenge(Challenge{}),
      encode_packet(FrameType::SendPacket, id_of(1), big),
      encode_packet(FrameType::RecvPacket, id_of(2), {}),
      encode_peer_gone(id_of(3), GoneReason::Departed),
      encode_ping(FrameType::Ping, 0x0102030405060708ull),
      encode_close(CloseReason::Replaced, "bye"),
      encode_auth_ok(),
  };
  Bytes stream;
  for (auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader r;
    std::vector<Bytes> payloads;
    auto got = split_all(r, stream, chunk, payloads);
    ASSERT_EQ(got.size(), frames.size());
    EXPECT_EQ(r.buffered(), 0u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(static_cast<std::uint8_t>(got[i].type), frames[i][0]);
      EXPECT_EQ(payloads[i], Bytes(frames[i].begin() + kFrameHeaderSize, frames[i].end()));
    }
  }
  FrameReader r;
  auto p = parse_packet(ByteSpan(frames[1]).subspan(kFrameHeaderSize));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->id, id_of(1));
  EXPECT_EQ(p->datagram.size(), kMaxDatagram);
  EXPECT_EQ(parse_ping(ByteSpan(frames[4]).subspan(kFrameHeaderSize)).value(), 0x0102030405060708ull);
  auto c = parse_close(ByteSpan(frames[5]).subspan(kFrameHeaderSize));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->reason, CloseReason::Replaced);
  EXPECT_EQ(c->text, "bye");
  auto g = parse_peer_gone(ByteSpan(frames[3]).subspan(kFrameHeaderSize));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->id, id_of(3));
  EXPECT_EQ(g->reason, GoneReason::Departed);
}

TEST(RelayProtocol, OverLongFrameIsAnErrorAtTheHeader) {
  // The limit is checked from the header alone: nothing of the body needs to
  // arrive (or be buffered) before the stream is refused.
  for (std::size_t len : {kMaxFramePayload + 1, std::size_t{0xffffff}}) {
    FrameReader r;
    std::uint8_t h[4] = {0x10, static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8),
                         static_cast<std::uint8_t>(len)};
    auto dst = r.prepare(4);
    std::memcpy(dst.data(), h, 4);
    r.commit(4);
    EXPECT_FALSE(r.next().ok()) << len;
  }
  FrameReader r;
  Bytes max = encode_packet(FrameType::SendPacket, id_of(9), Bytes(kMaxDatagram));
  auto dst = r.prepare(max.size());
  std::memcpy(dst.data(), max.data(), max.size());
  r.commit(max.size());
  auto f = r.next();
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ((*f)->payload.size(), kMaxFramePayload);
}

TEST(RelayProtocol, PayloadParsersRefuseWrongShapes) {
  Bytes b33(33), b31(31), b32(32), b96(96), b97(97), b8(8), b7(7);
  EXPECT_FALSE(parse_challenge(b31).ok());
  EXPECT_TRUE(parse_challenge(b32).ok());
  EXPECT_FALSE(parse_challenge(b33).ok());
  EXPECT_TRUE(parse_auth(b96).ok());
  EXPECT_FALSE(parse_auth(b97).ok());
  EXPECT_FALSE(parse_auth(b32).ok());
  EXPECT_FALSE(parse_packet(b31).ok());
  EXPECT_TRUE(parse_packet(b32).ok());
  EXPECT_TRUE(parse_ping(b8).ok());
  EXPECT_FALSE(parse_ping(b7).ok());
  Bytes gone(33, 0);
  EXPECT_TRUE(parse_peer_gone(gone).ok());
  gone[32] = 2;  // no such reason
  EXPECT_FALSE(parse_peer_gone(gone).ok());
  EXPECT_FALSE(parse_peer_gone(b32).ok());
  EXPECT_FALSE(parse_close({}).ok());
  Bytes close_bad_reason = {0x00, 'x'};
  EXPECT_FALSE(parse_close(close_bad_reason).ok());
  Bytes close_bad_utf8 = {0x01, 0xff, 0xfe};
  EXPECT_FALSE(parse_close(close_bad_utf8).ok());
  Bytes close_ctrl = {0x01, 'a', '\n', 'b'};
  EXPECT_EQ(parse_close(close_ctrl).value().text, "a?b");
  Bytes close_long(2 + kMaxCloseText, 'a');
  close_long[0] = 1;
  EXPECT_FALSE(parse_close(close_long).ok());
}

TEST(RelayProtocol, SignatureBindsContextChallengeSessionAndId) {
  ASSERT_GE(sodium_init(), 0);
  EndpointId pk, other_pk;
  std::array<std::uint8_t, 64> sk, other_sk;
  crypto_sign_keypair(pk.data(), sk.data());
  crypto_sign_keypair(other_pk.data(), other_sk.data());
  Challenge ch;
  randombytes_buf(ch.data(), ch.size());
  Bytes exporter(kExporterSize, 7);
  auto sign = [](const Bytes& m, const std::array<std::uint8_t, 64>& key) {
    Signature s;
    crypto_sign_detached(s.data(), nullptr, m.data(), m.size(), key.data());
    return s;
  };
  Signature good = sign(auth_message(ch, exporter, pk), sk);
  EXPECT_TRUE(verify_auth(ch, exporter, AuthView{pk, good}));

  Challenge other_ch = ch;
  other_ch[0] ^= 1;
  Bytes other_exporter = exporter;
  other_exporter[31] ^= 1;
  Signature flipped = good;
  flipped[10] ^= 1;
  // The same bytes without the context string must not verify either.
  Bytes full = auth_message(ch, exporter, pk);
  Bytes bare(full.begin() + static_cast<long>(kAuthContext.size()), full.end());
  struct Case {
    const char* what;
    Challenge ch;
    Bytes exporter;
    AuthView auth;
  } cases[] = {
      {"another challenge (replay)", other_ch, exporter, {pk, good}},
      {"another TLS session", ch, other_exporter, {pk, good}},
      {"claimed id without its key", ch, exporter, {other_pk, sign(auth_message(ch, exporter, other_pk), sk)}},
      {"id swapped after signing", ch, exporter, {other_pk, good}},
      {"damaged signature", ch, exporter, {pk, flipped}},
      {"no domain separation", ch, exporter, {pk, sign(bare, sk)}},
      {"short exporter", ch, Bytes(16, 7), {pk, good}},
      {"all-zero key", ch, exporter, {EndpointId{}, good}},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_auth(c.ch, c.exporter, c.auth)) << c.what;
}

TEST(RelayTokenBucket, BurstThenDebtPaidAtTheRate) {
  using namespace std::chrono;
  auto t0 = steady_clock::now();
  TokenBucket b(1000, 500, t0);  // 1000 bytes/s, burst 500
  b.take(500, t0);
  EXPECT_EQ(b.wait_time(t0), steady_clock::duration::zero());
  b.take(1000, t0);  // 1000 bytes of debt: one second
  auto w = b.wait_time(t0);
  EXPECT_GE(w, milliseconds(999));
  EXPECT_LE(w, milliseconds(1001));
  EXPECT_EQ(b.wait_time(t0 + seconds(1) + milliseconds(1)), steady_clock::duration::zero());
  // Refill never exceeds the burst.
  EXPECT_DOUBLE_EQ(TokenBucket(1000, 500, t0).tokens(), 500.0);
  TokenBucket c(1000, 500, t0);
  c.take(0, t0 + hours(1));
  EXPECT_DOUBLE_EQ(c.tokens(), 500.0);
  TokenBucket unlimited(0, 0, t0);
  unlimited.take(1u << 30, t0);
  EXPECT_EQ(unlimited.wait_time(t0), steady_clock::duration::zero());
}

TEST(RelayUrl, RelayAndProxyUrls) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    std::uint16_t port;
  } relays[] = {
      {"https://relay.example", true, "relay.example", 443},
      {"https://relay.example:8443/", true, "relay.example", 8443},
      {"https://127.0.0.1:4433", true, "127.0.0.1", 4433},
      {"https://[::1]:4433", true, "::1", 4433},
      {"HTTPS://Relay.Example/", true, "relay.example", 443},
      {"http://relay.example", false, "", 0},
      {"wss://relay.example", false, "", 0},
      {"relay.example", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : relays) {
    auto r = parse_relay_url(c.url);
    ASSERT_EQ(r.ok(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
  }
  EXPECT_EQ((HostPort{"::1", 443}.authority()), "[::1]:443");

  auto p = parse_proxy_url("http://al%20ice:p%40ss@proxy.example:3128");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->addr.host, "proxy.example");
  EXPECT_EQ(p->addr.port, 3128);
  EXPECT_EQ(p->credentials.value(), "al ice:p@ss");
  EXPECT_EQ(connect_request(HostPort{"relay.example", 443}, *p),
            "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n"
            "Proxy-Authorization: Basic YWwgaWNlOnBAc3M=\r\n\r\n");
  auto q = parse_proxy_url("http://proxy.example");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->addr.port, 80);
  EXPECT_FALSE(q->credentials.has_value());
  EXPECT_EQ(connect_request(HostPort{"::1", 4433}, *q), "CONNECT [::1]:4433 HTTP/1.1\r\nHost: [::1]:4433\r\n\r\n");
  EXPECT_FALSE(parse_proxy_url("https://proxy.example").ok());
  EXPECT_FALSE(parse_proxy_url("socks5://proxy.example").ok());
  // A proxy URL that does not parse must not echo its (maybe secret) text.
  auto bad = parse_proxy_url("http://user:secret@[bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace zof::relay
