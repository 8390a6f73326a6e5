// Load on one zof-relay: many logged-in clients and concurrent packet streams
// between pairs of them, all in this process, over loopback. Bounded: every
// stream sends a fixed number of packets, then the program reports and ends.
// Started by bench/relay_load.sh, which runs the relay and reads its memory.
//
// usage: relay_load URL CLIENTS STREAMS PACKETS_PER_STREAM PACKET_SIZE
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "relay/client.hpp"

using namespace zof;
using namespace zof::relay;
using Clock = std::chrono::steady_clock;

namespace {

// A libsodium signing key pair; the public half serves as the client's id, and the 64-byte secret
// half is the form crypto_sign_detached takes.
struct Key {
  EndpointId id;
  std::array<std::uint8_t, 64> sk;
};

// Tests the condition before the clock, so one that already holds succeeds even with no time left.
// Polling every 20 ms means the limit can be overrun by about one pause.
bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: relay_load URL CLIENTS STREAMS PACKETS_PER_STREAM PACKET_SIZE\n");
    return 2;
  }
  std::string url = argv[1];
  int clients = std::atoi(argv[2]), streams = std::atoi(argv[3]), per_stream = std::atoi(argv[4]);
  std::size_t size = static_cast<std::size_t>(std::atoi(argv[5]));
  // Each stream uses two clients of its own, so 3 streams need 6. sodium_init has to run before
  // keys are made; it returns 1 when already initialised, so just a negative result is a failure.
  if (clients < 2 * streams || size == 0 || size > kMaxDatagram || sodium_init() < 0) {
    std::fprintf(stderr, "relay_load: need CLIENTS >= 2*STREAMS and 0 < PACKET_SIZE <= %zu\n", kMaxDatagram);
    return 2;
  }
  Runtime rt(2);
  // Kept in step with cs: client number j logs in with keys[j], which is how a sender finds its
  // partner's id.
  std::vector<Key> keys(static_cast<std::size_t>(clients));
  std::vector<std::shared_ptr<RelayClient>> cs;
  std::atomic<std::uint64_t> received{0}, received_bytes{0};
  auto start_connect = Clock::now();
  for (auto& k : keys) {
    crypto_sign_keypair(k.id.data(), k.sk.data());
    ClientOptions o;
    o.url = url;
    o.id = k.id;
    // Captures its own copy of the secret key. The length output is null because these signatures
    // have a fixed size.
    o.signer = [sk = k.sk](ByteSpan m) {
      Signature s;
      crypto_sign_detached(s.data(), nullptr, m.data(), m.size(), sk.data());
      return s;
    };
    o.queue_bytes = 256 * 1024;
    auto c = RelayClient::create(rt.executor(), o);
    if (!c.ok()) {
      std::fprintf(stderr, "relay_load: %s\n", c.error().to_string().c_str());
      return 1;
    }
    (*c)->set_handlers(
        [&](std::vector<ClientEvent>&& burst) {
          for (const ClientEvent& ev : burst) {
            if (ev.kind != ClientEvent::Kind::Packet) continue;
            // Relaxed order is enough, as the counters publish no other data.
            received.fetch_add(1, std::memory_order_relaxed);
            received_bytes.fetch_add(ev.data.size(), std::memory_order_relaxed);
          }
        },
        nullptr);
    (*c)->start();
    cs.push_back(*c);
  }
  // Succeeds when a single scan finds every client connected, so one that drops out during the
  // wait delays it again.
  bool all = wait_until(
      [&] {
        for (auto& c : cs) {
          if (!c->state().connected) return false;
        }
        return true;
      },
      std::chrono::seconds(120));
  double connect_s = std::chrono::duration<double>(Clock::now() - start_connect).count();
  if (!all) {
    std::fprintf(stderr, "relay_load: not every client connected within 120 s\n");
    return 1;
  }
  std::printf("clients_connected=%d connect_seconds=%.2f\n", clients, connect_s);
  std::fflush(stdout);

  // Streams: client 2i sends to client 2i+1. A full local queue means the
  // relay connection is busy: back off briefly, like a congestion controller
  // would, instead of dropping.
  Bytes packet(size, 0x5a);
  std::atomic<std::uint64_t> sent{0};
  auto t0 = Clock::now();
  std::vector<std::thread> senders;
  constexpr int kSenderThreads = 4;
  for (int t = 0; t < kSenderThreads; ++t) {
    // t is captured by value because the loop changes it; the other captures are references that
    // stay valid until the joins below.
    senders.emplace_back([&, t] {
      // Sends one packet on each of the thread's streams per round, so the streams progress
      // together instead of one after another.
      for (int n = 0; n < per_stream; ++n) {
        // Gives each stream to one thread. With 10 streams, thread 0 takes 0, 4 and 8, and thread
        // 3 takes 3 and 7.
        for (int s = t; s < streams; s += kSenderThreads) {
          auto& from = cs[static_cast<std::size_t>(2 * s)];
          const auto& to = keys[static_cast<std::size_t>(2 * s + 1)].id;
          // Retries for at least 0.4 s (2000 pauses of 200 µs) before moving on. A packet given up
          // here is still part of expect and so shows up as lost.
          for (int tries = 0; tries < 2000 && !from->send(to, packet); ++tries) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          sent.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  // Widened before multiplying, since 50000 streams of 100000 packets would overflow an int.
  std::uint64_t expect = static_cast<std::uint64_t>(streams) * static_cast<std::uint64_t>(per_stream);
  // Wait for the tail, bounded: whatever the relay dropped never comes.
  std::uint64_t last = 0;
  auto last_change = Clock::now();
  // Each new arrival seen restarts the 3-second limit, so a slow but moving tail is waited for in
  // full.
  while (received.load() < expect && Clock::now() - last_change < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (received.load() != last) {
      last = received.load();
      last_change = Clock::now();
    }
  }
  // When packets were lost, this span includes the final quiet wait.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::uint64_t dropped_local = 0;
  for (auto& c : cs) dropped_local += c->counters().dropped;
  // The min keeps the unsigned subtraction for lost from wrapping if more packets arrive than
  // expected.
  std::printf("streams=%d packets_sent=%llu packets_received=%llu lost=%llu client_queue_full_retries=%llu seconds=%.2f "
              "throughput_MBps=%.1f packets_per_s=%.0f\n",
              streams, static_cast<unsigned long long>(sent.load()),
              static_cast<unsigned long long>(received.load()),
              static_cast<unsigned long long>(expect - std::min(expect, received.load())),
              static_cast<unsigned long long>(dropped_local), secs, received_bytes.load() / secs / 1e6,
              received.load() / secs);
  for (auto& c : cs) c->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The handlers refer to counters in this function that are destroyed before rt, so the runtime
  // is shut down explicitly first.
  rt.shutdown();
  return 0;
}
