// Streams over a loopback connection: echo on many streams, a large transfer
// under back-pressure, limits, reset/stop, closing and lingering.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>

#include "net/test_util.hpp"

namespace zof::net {
namespace {

using namespace test;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

#if defined(__SANITIZE_ADDRESS__)
// Less data under AddressSanitizer, which slows the transfer down. Both sizes are whole multiples
// of the 1 MiB chunk, so the sender's loop ends at exactly kLargeBytes.
constexpr std::uint64_t kLargeBytes = 32u << 20;
#else
constexpr std::uint64_t kLargeBytes = 256u << 20;
#endif

// Deterministic test data.
struct Xorshift {
  // Must not start at zero: shifts and xors of zero stay zero, and the data would be all zeros.
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  void fill(std::span<std::uint8_t> out) {
    std::size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
      const std::uint64_t v = next();
      std::memcpy(out.data() + i, &v, 8);
    }
    // The tail takes one generator step per byte: 20 bytes use two whole words and then four more
    // steps.
    for (; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(next());
  }
};

Bytes pattern(std::size_t n, std::uint64_t seed) {
  Bytes b(n);
  // Setting the lowest bit keeps the state from being zero. It also makes an even seed equal to
  // the next odd one: 2 and 3 give the same bytes.
  Xorshift{seed | 1}.fill(b);
  return b;
}

struct Pair {
  std::shared_ptr<Endpoint> server, client;
  Connection server_conn, client_conn;
};

// Returns both ends of one established connection. The endpoints are in the result as well, since
// the caller has to close them when the test ends.
Pair connect_pair(Runtime& rt, EndpointConfig server_cfg = config({"t"}), EndpointConfig client_cfg = config({})) {
  Pair p;
  p.server = bind_or_die(rt, std::move(server_cfg));
  p.client = bind_or_die(rt, std::move(client_cfg));
  auto conns = run(rt, [](auto s, auto c) -> Task<Result<std::pair<Connection, Connection>>> {
    // Accepting runs in a coroutine of its own, so that the server is already waiting for a
    // connection while this coroutine goes on to connect.
    auto in = spawn(co_await asio::this_coro::executor, s->accept());
    auto out = co_await c->connect(loopback_addr(*s), "t", 5s);
    ZOF_CO_CHECK(out);
    auto accepted = std::move(*co_await in.next());
    ZOF_CO_CHECK(accepted);
    co_return std::make_pair(std::move(accepted).value(), std::move(out).value());
  }(p.server, p.client));
  if (!conns.ok()) {
    ADD_FAILURE() << conns.error().to_string();
    // The function has to return a value, so a fatal gtest assertion cannot be used here, and no
    // test could go on without a connection.
    std::abort();
  }
  p.server_conn = conns->first;
  p.client_conn = conns->second;
  return p;
}

// Echoes every stream the peer opens until the connection ends.
Task<void> echo_server(Connection conn) {
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s.ok()) co_return;
    // One coroutine per stream, so a stream whose peer is slow to read does not hold up the
    // others. The stream is passed as a parameter because the coroutine frame keeps parameters,
    // while captures would die with the temporary lambda at the end of this statement.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](BiStream st) -> Task<void> {
          Bytes buf(32 << 10);
          for (;;) {
            auto n = co_await st.recv.read(buf);
            // Zero bytes mean that the peer finished its side. The loop then ends and the echo
            // finishes its own side too, which lets the peer's read_to_end return.
            if (!n.ok() || *n == 0) break;
            if (!(co_await st.send.write(ByteSpan(buf.data(), *n))).ok()) co_return;
          }
          (void)co_await st.send.finish();
        }(std::move(s).value()),
        asio::detached);
  }
}

TEST(Streams, ManyConcurrentStreamsEcho) {
  Runtime rt(2);
  auto p = connect_pair(rt);
  asio::co_spawn(rt.executor(), echo_server(p.server_conn), asio::detached);
  constexpr int kStreams = 64;
  auto mismatches = run(rt, [](Connection c) -> Task<int> {
    std::vector<QueueReceiver<bool>> done;
    for (int i = 0; i < kStreams; ++i) {
      // The sizes are spread without a random source: stream 0 sends nothing, stream 38 sends
      // 300922 bytes, and stream 39 wraps round to 1641.
      const std::size_t size = (i * 7919u) % (300u << 10);  // 0 to 300 KiB
      // Each spawn starts its stream without waiting for the earlier ones. The receivers are
      // collected first and awaited after the loop, which is what makes the streams concurrent.
      done.push_back(spawn(co_await asio::this_coro::executor, [](Connection c, std::size_t size, int i) -> Task<bool> {
        auto st = co_await c.open_bi();
        if (!st.ok()) co_return false;
        const Bytes data = pattern(size, static_cast<std::uint64_t>(i) + 1);
        // Write and read at once: echoes come back while we still write.
        auto reader = spawn(co_await asio::this_coro::executor, st->recv.read_to_end(1u << 20));
        if (!(co_await st->send.write(data)).ok()) co_return false;
        if (!(co_await st->send.finish()).ok()) co_return false;
        auto back = std::move(*co_await reader.next());
        co_return back.ok() && *back == data;
      }(c, size, i)));
    }
    int bad = 0;
    // A coroutine that ended without a result counts as a mismatch, just like a wrong echo.
    for (auto& d : done) bad += (co_await d.next()).value_or(false) ? 0 : 1;
    co_return bad;
  }(p.client_conn));
  EXPECT_EQ(mismatches, 0);
  close_all(rt, {p.client, p.server});
}

TEST(Streams, LargeTransferUnderBackPressure) {
  Runtime rt(2);
  auto p = connect_pair(rt);
  // The default limits, from which the bound on the paused writer is computed below.
  const TransportConfig tc;
  constexpr std::size_t kChunk = 1u << 20;
  // Written by the sender and read by the receiver, which may run on different threads of the
  // runtime. Both hold it by reference, so it has to outlive the two coroutines.
  std::atomic<std::uint64_t> accepted{0};

  auto sender = spawn(rt.executor(), [](Connection c, std::atomic<std::uint64_t>& accepted) -> Task<Result<Bytes>> {
    auto st = co_await c.open_bi();
    ZOF_CO_CHECK(st);
    // Both sides hash what passes through, so the contents can be compared without keeping the
    // whole transfer in memory.
    crypto_generichash_state h;
    crypto_generichash_init(&h, nullptr, 0, 32);
    Xorshift gen{42};
    Bytes buf(kChunk);
    for (std::uint64_t sent = 0; sent < kLargeBytes; sent += kChunk) {
      gen.fill(buf);
      crypto_generichash_update(&h, buf.data(), buf.size());
      ZOF_CO_CHECK(co_await st->send.write(buf));
      // Counted once the write has returned, so a chunk that is still blocked is not included.
      accepted += kChunk;
    }
    ZOF_CO_CHECK(co_await st->send.finish());
    Bytes digest(32);
    crypto_generichash_final(&h, digest.data(), digest.size());
    co_return digest;
  }(p.client_conn, accepted));

  struct Received {
    Bytes digest;
    std::uint64_t bytes = 0;
    std::uint64_t accepted_while_paused = 0;
    double seconds = 0;
  };
  auto got = run(rt, [](Connection c, std::atomic<std::uint64_t>& accepted) -> Task<Result<Received>> {
    auto st = co_await c.accept_bi();
    ZOF_CO_CHECK(st);
    // Do not read yet: the writer must come to a stop once the send buffer
    // and the peer's receive window are full.
    std::uint64_t last = 0;
    // The writer counts as stalled after five polls in a row with the same total, about 100 ms of
    // standstill. The now > 0 condition keeps a sender that has not begun from looking stalled,
    // and the cap of 500 polls ends the wait after about 10 s.
    for (int stable = 0, polls = 0; stable < 5 && polls < 500; ++polls) {
      co_await sleep_for(20ms);
      const std::uint64_t now = accepted.load();
      stable = (now == last && now > 0) ? stable + 1 : 0;
      last = now;
    }
    Received r;
    r.accepted_while_paused = last;
    crypto_generichash_state h;
    crypto_generichash_init(&h, nullptr, 0, 32);
    Bytes buf(kChunk);
    // Taken after the pause, so the reported rate covers the draining only.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      auto n = co_await st->recv.read(buf);
      ZOF_CO_CHECK(n);
      if (*n == 0) break;
      crypto_generichash_update(&h, buf.data(), *n);
      r.bytes += *n;
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.digest.resize(32);
    crypto_generichash_final(&h, r.digest.data(), r.digest.size());
    co_return r;
  }(p.server_conn, accepted));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // The sender's result is fetched only after the receiver has finished. Waiting for it earlier
  // would hang, since the sender cannot complete while nobody reads.
  auto sent_digest = run(rt, [](QueueReceiver<Result<Bytes>> rx) -> Task<Result<Bytes>> {
    co_return std::move(*co_await rx.next());
  }(std::move(sender)));
  ASSERT_TRUE(sent_digest.ok()) << sent_digest.error().to_string();
  EXPECT_EQ(got->bytes, kLargeBytes);
  EXPECT_EQ(got->digest, *sent_digest);
  // Path MTU discovery took the sender's packets past QUIC's 1200-byte
  // floor: loopback carries far more than the largest size we probe for.
  EXPECT_GT(p.client_conn.stats().udp_payload, 1200u);
  // What the writer got rid of while nobody read is bounded by the send
  // buffer, the initial receive window and the write that was in progress.
  EXPECT_GT(got->accepted_while_paused, 0u);
  EXPECT_LE(got->accepted_while_paused, tc.send_buffer + tc.stream_window + kChunk);
  // Printed for information only; the speed is not checked, as it depends on the machine.
  std::printf("%llu MiB in %.2f s (%.0f MB/s), %llu KiB accepted while the reader paused\n",
              static_cast<unsigned long long>(kLargeBytes >> 20), got->seconds,
              static_cast<double>(kLargeBytes) / got->seconds / 1e6,
              static_cast<unsigned long long>(got->accepted_while_paused >> 10));
  close_all(rt, {p.client, p.server});
}

TEST(Streams, ReadToEndLimit) {
  Runtime rt(2);
  auto p = connect_pair(rt);
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool ok;
  };
  // Covers both sides of the limit: 64 bytes pass a limit of 64 and 65 do not. An empty stream is
  // a success, and the 200000-byte cases span several 64 KiB blocks.
  const std::vector<Case> cases = {{0, 64, true}, {64, 64, true}, {65, 64, false}, {200000, 100000, false},
                                   {200000, 200000, true}};
  for (const auto& c : cases) {
    auto r = run(rt, [](Connection cl, Connection sv, Case c) -> Task<Result<Bytes>> {
      auto st = co_await cl.open_bi();
      ZOF_CO_CHECK(st);
      const Bytes data = pattern(c.size, c.size + 3);
      // The write completes before the server reads anything, so the sizes in the table must fit
      // into what the buffers take without a reader.
      ZOF_CO_CHECK(co_await st->send.write(data));
      ZOF_CO_CHECK(co_await st->send.finish());
      auto in = co_await sv.accept_bi();
      ZOF_CO_CHECK(in);
      auto got = co_await in->recv.read_to_end(c.limit);
      if (got.ok()) {
        EXPECT_EQ(*got, data);
      }
      co_return got;
    }(p.client_conn, p.server_conn, c));
    // The cases share one connection, so the last one passing after two failures also shows that
    // exceeding the limit harms only that stream.
    EXPECT_EQ(r.ok(), c.ok) << c.size << " bytes, limit " << c.limit;
    if (!r.ok()) {
      EXPECT_TRUE(contains(r.error().to_string(), "more than the limit of " + std::to_string(c.limit)))
          << r.error().to_string();
    }
  }
  close_all(rt, {p.client, p.server});
}

TEST(Streams, ResetAndStopReachThePeerWithTheirCodes) {
  Runtime rt(2);
  auto p = connect_pair(rt);
  // The writer resets: the reader's next read fails with the code.
  auto reset = run(rt, [](Connection cl, Connection sv) -> Task<std::string> {
    auto st = co_await cl.open_bi();
    if (!st.ok()) co_return "open: " + st.error().to_string();
    (void)co_await st->send.write(pattern(1000, 1));
    auto in = co_await sv.accept_bi();
    if (!in.ok()) co_return "accept: " + in.error().to_string();
    // Reset only after the server has accepted the stream, so that the reader is sure to hold it
    // when the code arrives.
    st->send.reset(42);
    Bytes buf(4096);
    // The 1000 bytes written earlier may be delivered before the reset is seen, so a first read
    // can succeed. The loop reads on until the error shows.
    for (int i = 0; i < 100; ++i) {
      auto n = co_await in->recv.read(buf);
      if (!n.ok()) co_return n.error().to_string();
      // A clean end would mean that the reader took the truncated stream for a complete one.
      if (*n == 0) co_return "clean end";
    }
    co_return "no error";
  }(p.client_conn, p.server_conn));
  EXPECT_TRUE(contains(reset, "reset by peer with code 42")) << reset;

  // The reader stops: the writer's writes fail.
  auto stop = run(rt, [](Connection cl, Connection sv) -> Task<std::string> {
    auto st = co_await cl.open_bi();
    if (!st.ok()) co_return "open: " + st.error().to_string();
    (void)co_await st->send.write(pattern(10, 2));
    auto in = co_await sv.accept_bi();
    if (!in.ok()) co_return "accept: " + in.error().to_string();
    in->recv.stop(7);
    const Bytes chunk = pattern(64 << 10, 3);
    // The stop takes time to reach the writer, and until then writes can still succeed, so one
    // write is not enough to see the failure.
    for (int i = 0; i < 4096; ++i) {  // at most 256 MiB
      auto w = co_await st->send.write(chunk);
      if (!w.ok()) co_return w.error().to_string();
    }
    co_return "no error";
  }(p.client_conn, p.server_conn));
  EXPECT_TRUE(contains(stop, "stopped by peer")) << stop;
  // The connection itself is unharmed.
  EXPECT_FALSE(p.client_conn.close_reason().has_value());
  close_all(rt, {p.client, p.server});
}

TEST(Connections, CloseCodeAndReasonAreSeenOnBothSides) {
  Runtime rt(2);
  auto p = connect_pair(rt);
  auto out = run(rt, [](Connection cl, Connection sv) -> Task<std::pair<CloseReason, std::string>> {
    // Spawned before the close, to show that a pending accept is ended by it with the close reason
    // and does not hang.
    auto pending = spawn(co_await asio::this_coro::executor, sv.accept_bi());
    cl.close(99, "bye");
    auto remote = co_await sv.closed();
    auto a = std::move(*co_await pending.next());
    co_return std::make_pair(remote, a.ok() ? std::string("accepted?") : a.error().to_string());
  }(p.client_conn, p.server_conn));
  const CloseReason expected_remote{CloseReason::Origin::Remote, CloseReason::Kind::Application, 99, "bye"};
  EXPECT_EQ(out.first, expected_remote) << out.first.to_string();
  EXPECT_EQ(out.first.to_string(), "closed by the peer with code 99: bye");
  EXPECT_TRUE(contains(out.second, "closed by the peer with code 99: bye")) << out.second;
  auto local = run(rt, p.client_conn.closed());
  // The closing side keeps the same code and text; only the origin differs, Local here and Remote
  // at the peer.
  EXPECT_EQ(local, (CloseReason{CloseReason::Origin::Local, CloseReason::Kind::Application, 99, "bye"}));
  // closed() and close_reason() must agree once the connection has ended.
  EXPECT_EQ(p.client_conn.close_reason(), local);
  // Operations after the close fail with the reason.
  auto again = run(rt, p.client_conn.open_bi());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(contains(again.error().to_string(), "closed locally with code 99: bye")) << again.error().to_string();
  close_all(rt, {p.client, p.server});
}

TEST(Connections, IdleConnectionsTimeOut) {
  Runtime rt(2);
  EndpointConfig sc = config({"t"}), cc = config({});
  for (auto* c : {&sc, &cc}) {
    c->transport.idle_timeout = 300ms;
    // Far longer than the idle timeout, so no keep-alive packet resets the idle timer before its
    // 300 ms are over.
    c->transport.keep_alive = 60s;
  }
  auto p = connect_pair(rt, sc, cc);
  auto r = run(rt, p.client_conn.closed());
  EXPECT_EQ(r.kind, CloseReason::Kind::IdleTimeout);
  EXPECT_EQ(r.to_string(), "timed out (no packets from the peer)");
  close_all(rt, {p.client, p.server});
}

TEST(Connections, WriteFinishAndDropStillDeliversTheData) {
  Runtime rt(2);
  auto p = connect_pair(rt);
  const Bytes reply = pattern(200 << 10, 9);
  // The server answers and lets go of everything at once.
  asio::co_spawn(
      rt.executor(),
      [](Connection c, Bytes reply) -> Task<void> {
        // The coroutine owns the connection and the stream, and drops both when it returns, right
        // after finish() and possibly before the client has received the reply.
        auto st = co_await c.accept_bi();
        if (!st.ok()) co_return;
        (void)co_await st->recv.read_to_end(1024);
        (void)co_await st->send.write(reply);
        (void)co_await st->send.finish();
      }(std::move(p.server_conn), reply),
      asio::detached);
  // Clears the test's own handle, so that none is left here to keep the connection open after the
  // coroutine ends.
  p.server_conn = Connection();
  auto got = run(rt, [](Connection c) -> Task<Result<std::pair<Bytes, CloseReason>>> {
    auto st = co_await c.open_bi();
    ZOF_CO_CHECK(st);
    ZOF_CO_CHECK(co_await st->send.write(as_bytes("hello")));
    ZOF_CO_CHECK(co_await st->send.finish());
    ZOF_CO_TRY(auto data, co_await st->recv.read_to_end(1u << 20));
    // Nobody calls close() in this test; the connection ends because the server's last handle is
    // gone. Waiting for it after the read shows that the close did not cut the reply short.
    auto why = co_await c.closed();
    co_return std::make_pair(std::move(data), why);
  }(p.client_conn));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->first, reply);
  // Dropping the handles closes with code 0 and an empty reason, which the client sees as an
  // ordinary application close.
  EXPECT_EQ(got->second, (CloseReason{CloseReason::Origin::Remote, CloseReason::Kind::Application, 0, ""}));
  close_all(rt, {p.client, p.server});
}

TEST(Connections, OpeningWaitsForThePeersStreamLimit) {
  Runtime rt(2);
  EndpointConfig sc = config({"t"});
  // The server's setting limits how many streams the client may have open at once, so the client's
  // third open has to wait.
  sc.transport.max_streams_bidi = 2;
  auto p = connect_pair(rt, sc);
  asio::co_spawn(rt.executor(), echo_server(p.server_conn), asio::detached);
  auto ok = run(rt, [](Connection c) -> Task<Result<bool>> {
    auto s1 = co_await c.open_bi();
    ZOF_CO_CHECK(s1);
    auto s2 = co_await c.open_bi();
    ZOF_CO_CHECK(s2);
    // Spawned, because awaiting it here would block the coroutine that has to end s1 to make room.
    auto third = spawn(co_await asio::this_coro::executor, c.open_bi());
    // A round trip on s2: the peer has seen both streams, and still the
    // third cannot open, since no stream has ended.
    ZOF_CO_CHECK(co_await s2->send.write(as_bytes("x")));
    Bytes one(1);
    ZOF_CO_CHECK(co_await s2->recv.read_exact(one));
    // try_pop does not wait, so it shows that the third open is still pending at this moment.
    EXPECT_FALSE(third.try_pop().has_value());
    // End s1 in both directions: the peer grants another stream.
    ZOF_CO_CHECK(co_await s1->send.finish());
    ZOF_CO_TRY(auto rest, co_await s1->recv.read_to_end(16));
    // Nothing was written on s1, so the echo server sees its end at once and finishes its own side
    // without data.
    EXPECT_TRUE(rest.empty());
    auto s3 = std::move(*co_await third.next());
    ZOF_CO_CHECK(s3);
    // A full echo on the third stream shows that it is usable and not merely opened.
    ZOF_CO_CHECK(co_await s3->send.write(as_bytes("abc")));
    ZOF_CO_CHECK(co_await s3->send.finish());
    ZOF_CO_TRY(auto echoed, co_await s3->recv.read_to_end(16));
    co_return echoed == Bytes{'a', 'b', 'c'};
  }(p.client_conn));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_TRUE(*ok);
  close_all(rt, {p.client, p.server});
}

}  // namespace
}  // namespace zof::net
