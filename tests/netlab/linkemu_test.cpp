/*
 * Unit tests for the parts of the link emulator that need no TUN device or thread: option parsing,
 * the Shaper, the PacketRing and wire_cost. Time is passed in as plain nanosecond numbers and
 * random generators have fixed seeds, so the tests do not depend on the clock. Expected values are
 * worked out by hand from rates, delays and header sizes, except for the ring, which is compared
 * with a simple deque that receives the same packets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string_view>
#include <vector>

#include "frame.hpp"
#include "link_config.hpp"
#include "packet_ring.hpp"
#include "shaper.hpp"

namespace zof::netlab {
namespace {

// Each table mixes accepted and refused texts; `value` is ignored where `ok` is false. The ASSERT
// on ok() has to come before the dereference, so that a wrongly refused text ends the test instead
// of reading a result that is not there.
TEST(LinkConfig, ParsesQuantities) {
  struct Case {
    std::string_view text;
    bool ok;
    double value;
  };
  // The refused texts cover an unknown unit, nothing to parse, a negative number and a unit
  // without a number.
  const Case rates[] = {{"1g", true, 1e9},   {"100m", true, 1e8}, {"2.5k", true, 2500},
                        {"800", true, 800},  {"1x", false, 0},    {"", false, 0},
                        {"-1m", false, 0},   {"m", false, 0}};
  for (const auto& c : rates) {
    auto r = parse_rate(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, static_cast<std::uint64_t>(c.value)) << c.text;
    }
  }
  // "10" lacks a unit, "10h" has an unknown one, and "7200s" is 7.2e12 ns, twice the one-hour
  // limit.
  const Case durations[] = {{"10ms", true, 10e6}, {"250us", true, 250e3}, {"1.5s", true, 1.5e9},
                            {"400ns", true, 400}, {"10", false, 0},       {"10h", false, 0},
                            {"7200s", false, 0}};
  for (const auto& c : durations) {
    auto r = parse_duration(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, static_cast<std::int64_t>(c.value)) << c.text;
    }
  }
  const Case probabilities[] = {{"0.5%", true, 0.005}, {"0.02", true, 0.02}, {"100%", true, 1},
                                {"1.5", false, 0},     {"5%%", false, 0}};
  for (const auto& c : probabilities) {
    auto r = parse_probability(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      // Dividing a percentage by 100 may differ from the literal in the last bits, so exact
      // equality would be too strict.
      EXPECT_DOUBLE_EQ(*r, c.value) << c.text;
    }
  }
}

// Takes a vector so that tests can write a braced list; the span handed to parse_args needs
// storage that lives through the call.
Result<EmulatorConfig> parse(std::vector<std::string_view> args) { return parse_args(args); }

// Mixes "--key value" with "--key=value", and options for both directions with options for one.
// Only --dev-b is given, so dev_a must keep its default.
TEST(LinkConfig, AppliesOptionsToBothOrOneDirection) {
  auto config = parse({"--ns-a", "x", "--ns-b=y", "--rate", "1g", "--delay-ab", "10ms",
                       "--delay-ba=30ms", "--loss-ba", "1%", "--dev-b", "tunb"});
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  EXPECT_EQ(config->netns_a, "x");
  EXPECT_EQ(config->netns_b, "y");
  EXPECT_EQ(config->dev_a, "lab0");
  EXPECT_EQ(config->dev_b, "tunb");
  EXPECT_EQ(config->a_to_b.rate_bps, 1'000'000'000u);
  EXPECT_EQ(config->b_to_a.rate_bps, 1'000'000'000u);
  EXPECT_EQ(config->a_to_b.delay_ns, 10'000'000);
  EXPECT_EQ(config->b_to_a.delay_ns, 30'000'000);
  EXPECT_EQ(config->a_to_b.loss, 0);
  EXPECT_DOUBLE_EQ(config->b_to_a.loss, 0.01);
  // Rate × round trip (10 + 30 ms) at 1 Gbit/s.
  EXPECT_EQ(resolved_buffer_bytes(config->a_to_b, config->b_to_a), 5'000'000u);
  // Loss on either direction turns the offloads off unless asked for.
  EXPECT_FALSE(offload_enabled(*config));
  // An explicit "on" must win over the 1% loss that made the automatic choice false just above.
  config->offload = Offload::kOn;
  EXPECT_TRUE(offload_enabled(*config));
}

TEST(LinkConfig, RejectsBadCommandLines) {
  // From the third row on, both namespaces are given, so a row can fail only because of its one
  // deliberate mistake and not because of a missing --ns-a or --ns-b.
  const std::vector<std::vector<std::string_view>> bad = {
      {},
      {"--ns-a", "x"},
      {"--ns-a", "x", "--ns-b", "y", "--bogus", "1"},
      {"--ns-a", "x", "--ns-b", "y", "--rate"},
      {"--ns-a", "x", "--ns-b", "y", "--rate-xy", "1g"},
      {"--ns-a", "x", "--ns-b", "y", "--delay", "10"},
      {"--ns-a", "x", "--ns-b", "y", "--offload", "maybe"},
      {"--ns-a", "x", "--ns-b", "y", "--seed", "12a"},
      {"--ns-a", "x", "--ns-b", "y", "--dev", "a-name-longer-than-15"},
      {"--ns-a", "x", "--ns-b", "y", "stray"},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(parse(args).ok()) << (args.empty() ? "" : args.back());
  }
}

constexpr std::int64_t kMs = 1'000'000;

// Fields that the designated initializers leave out keep their defaults, so no loss interferes
// with the expected times.
TEST(Shaper, SerializesAtTheRateThenAddsTheDelay) {
  // 12 Mbit/s: a 1,500-byte packet takes exactly 1 ms on the wire.
  Shaper shaper({.rate_bps = 12'000'000, .delay_ns = 10 * kMs, .buffer_bytes = 100'000});
  // A burst of three at t=0 leaves the bottleneck at 1, 2 and 3 ms.
  for (int i = 1; i <= 3; ++i) {
    auto d = shaper.admit(0, 1500);
    ASSERT_EQ(d.verdict, Shaper::Verdict::kForward);
    EXPECT_EQ(d.release_ns, i * kMs + 10 * kMs);
  }
  // The backlog counts bytes that have not yet left the bottleneck, not those in flight over the
  // delay. At 2 ms two of the three packets have left it, although their releases are due only at
  // 11 and 12 ms.
  EXPECT_EQ(shaper.backlog_bytes(0), 4500u);
  EXPECT_EQ(shaper.backlog_bytes(2 * kMs), 1500u);
  // After the link went idle, a packet starts at its own arrival.
  auto late = shaper.admit(50 * kMs, 1500);
  // 50 ms arrival + 1 ms on the wire + 10 ms delay = 61 ms.
  EXPECT_EQ(late.release_ns, 51 * kMs + 10 * kMs);
  // Sub-nanosecond remainders add up instead of being lost: 1 byte at
  // 3 bit/s-per-ns scale would round each packet down.
  Shaper odd({.rate_bps = 3'000'000'000, .buffer_bytes = 1'000'000});
  std::int64_t last = 0;
  for (int i = 0; i < 3000; ++i) last = odd.admit(0, 1).release_ns;
  // One byte takes 8/3 ns; rounding each packet down to 2 ns would end at 6,000 instead.
  EXPECT_EQ(last, 8000);  // 3000 bytes × 8 bits / 3 bit per ns
}

TEST(Shaper, DropsAtTheTailWhenTheBufferIsFull) {
  Shaper shaper({.rate_bps = 12'000'000, .buffer_bytes = 4000});
  int forwarded = 0, dropped = 0;
  // All ten packets arrive at time 0, so nothing drains between them.
  for (int i = 0; i < 10; ++i) {
    auto d = shaper.admit(0, 1500);
    (d.verdict == Shaper::Verdict::kForward ? forwarded : dropped)++;
    if (d.verdict != Shaper::Verdict::kForward) {
      EXPECT_EQ(d.verdict, Shaper::Verdict::kQueueFull);
    }
  }
  EXPECT_EQ(forwarded, 2);  // 1,500 then 3,000 queued; a third would exceed 4,000
  EXPECT_EQ(dropped, 8);
  // Once the queue drained, packets pass again.
  EXPECT_EQ(shaper.admit(2 * kMs, 1500).verdict, Shaper::Verdict::kForward);
  // An idle link takes even a burst larger than the buffer.
  EXPECT_EQ(shaper.admit(100 * kMs, 64'000).verdict, Shaper::Verdict::kForward);
}

// No rate is set, so a surviving packet is released exactly one delay after its arrival.
TEST(Shaper, LosesTheConfiguredShareReproducibly) {
  auto run = [](std::uint64_t seed) {
    Shaper shaper({.delay_ns = 5 * kMs, .loss = 0.1, .seed = seed});
    std::vector<bool> lost;
    std::int64_t last_release = 0;
    for (int i = 0; i < 100'000; ++i) {
      auto d = shaper.admit(i, 1200);
      lost.push_back(d.verdict == Shaper::Verdict::kLost);
      if (d.verdict == Shaper::Verdict::kForward) {
        EXPECT_EQ(d.release_ns, i + 5 * kMs);
        // Releases must not go backwards, because the emulator looks only at the release time of
        // the oldest packet in its ring.
        EXPECT_GE(d.release_ns, last_release);
        last_release = d.release_ns;
      }
    }
    return lost;
  };
  auto first = run(7);
  auto share = static_cast<double>(std::count(first.begin(), first.end(), true)) / first.size();
  // For 100,000 independent draws at 0.1 the standard deviation of the share is about 0.00095, so
  // the tolerance is roughly five of them.
  EXPECT_NEAR(share, 0.1, 0.005);
  EXPECT_EQ(first, run(7));
  EXPECT_NE(first, run(8));
  // No loss configured: nothing is lost, whatever the seed.
  Shaper clean({.seed = 7});
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(clean.admit(i, 100).verdict, Shaper::Verdict::kForward);
}

// Pushes and pops at random and keeps the same packets in a deque. Sizes up to 9,000 bytes do not
// divide the ring evenly, so records meet its end at many different offsets.
TEST(PacketRing, KeepsOrderAndContentAcrossWraps) {
  PacketRing ring(64 * 1024);
  std::deque<std::vector<std::byte>> model;
  std::mt19937 rng(3);
  std::uniform_int_distribution<std::size_t> size(1, 9000);
  std::int64_t clock = 0;
  std::size_t pushed = 0;
  for (int step = 0; step < 20'000; ++step) {
    if (rng() % 2 == 0) {
      std::size_t len = size(rng);
      auto slot = ring.reserve(len);
      // A refusal is legitimate only while packets are stored, since an empty 64 KiB ring has
      // ample room for 9,000 bytes.
      if (slot.empty()) {
        ASSERT_FALSE(model.empty()) << "an empty ring refused " << len << " bytes";
        continue;
      }
      // The slot may be larger than requested; the length given to commit() is what front() must
      // report later.
      ASSERT_GE(slot.size(), len);
      std::vector<std::byte> packet(len);
      for (auto& b : packet) b = static_cast<std::byte>(rng());
      std::memcpy(slot.data(), packet.data(), len);
      // An abandoned reservation leaves no trace.
      if (rng() % 5 == 0) continue;
      ring.commit(len, ++clock);
      model.push_back(std::move(packet));
      ++pushed;
    } else if (!model.empty()) {
      ASSERT_FALSE(ring.empty());
      auto front = ring.front();
      ASSERT_EQ(front.size(), model.front().size());
      ASSERT_EQ(std::memcmp(front.data(), model.front().data(), front.size()), 0);
      ring.pop();
      model.pop_front();
    }
    ASSERT_EQ(ring.empty(), model.empty());
  }
  // 5,000 packets averaging about 4,500 bytes come to some 22 MB.
  EXPECT_GT(pushed, 5000u);  // many wraps of a 64 KiB ring
}

TEST(PacketRing, RefusesWhenFullAndRecoversAfterPops) {
  PacketRing ring(16 * 1024);
  int stored = 0;
  while (!ring.reserve(1000).empty()) ring.commit(1000, stored++);
  // 16,384 / 1,000 allows at most 16 packets; the lower bound of 14 leaves 2,384 bytes for the
  // ring's own bookkeeping.
  EXPECT_GE(stored, 14);
  EXPECT_LE(stored, 16);
  // Release times were 0, 1, 2 and so on, so 0 identifies the first packet stored.
  EXPECT_EQ(ring.front_release_ns(), 0);
  ring.pop();
  ring.pop();
  EXPECT_FALSE(ring.reserve(1000).empty());
  while (!ring.empty()) ring.pop();
  // This reservation is never committed, so the ring is still empty on the next line. The refusal
  // there is therefore due to size alone: a packet as large as the whole ring can never fit.
  EXPECT_FALSE(ring.reserve(16 * 1024 - 16).empty());
  EXPECT_TRUE(ring.reserve(16 * 1024).empty());
}

// Lays out a virtio-net header with the segmentation type in byte 1 and the segment size in bytes
// 4 and 5, low byte first: 1448 is 0x05a8 and is stored as a8 05. The other header bytes,
// including the header length, stay zero.
std::vector<std::byte> frame(std::uint8_t gso_type, std::uint16_t gso_size, std::vector<std::uint8_t> ip) {
  std::vector<std::byte> out(kVnetHeaderLen);
  out[1] = static_cast<std::byte>(gso_type);
  out[4] = static_cast<std::byte>(gso_size & 0xff);
  out[5] = static_cast<std::byte>(gso_size >> 8);
  for (auto b : ip) out.push_back(static_cast<std::byte>(b));
  return out;
}

// 0x45 means IPv4 with a header of five 32-bit words, and protocol 6 is TCP. The headers add up to
// 52 bytes. The IP total length stays zero, so the expected costs rest on the buffer's size.
std::vector<std::uint8_t> ipv4_tcp(std::size_t payload) {
  std::vector<std::uint8_t> p(20 + 32 + payload);
  p[0] = 0x45;
  p[9] = 6;
  p[20 + 12] = 8 << 4;  // 32-byte TCP header (timestamps)
  return p;
}

// Version 6 with next header 17 (UDP), giving 48 bytes of headers.
std::vector<std::uint8_t> ipv6_udp(std::size_t payload) {
  std::vector<std::uint8_t> p(40 + 8 + payload);
  p[0] = 0x60;
  p[6] = 17;
  return p;
}

TEST(WireCost, CountsOffloadBurstsAsTheirSegments) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    bool vnet;
    std::uint64_t ip_bytes, segments;
  };
  auto plain = ipv4_tcp(1000);
  std::vector<std::byte> plain_bytes(plain.size());
  std::memcpy(plain_bytes.data(), plain.data(), plain.size());
  // A burst costs its payload plus one set of headers per segment: 4,444 bytes of TCP payload at
  // 1,448 make 4 segments, so 4,444 + 4 x 52 = 4,652. The last three rows cannot be split into
  // segments and must count as one packet of the bytes present.
  const Case cases[] = {
      {"no header", plain_bytes, false, 1052, 1},
      {"header, no segmentation", frame(0, 0, ipv4_tcp(1000)), true, 1052, 1},
      {"TCP burst, last segment short", frame(1, 1448, ipv4_tcp(3 * 1448 + 100)), true,
       3 * 1448 + 100 + 4 * 52, 4},
      {"UDP burst over IPv6", frame(5, 1200, ipv6_udp(2400)), true, 2400 + 2 * 48, 2},
      {"burst with an unknown protocol", frame(1, 1000, {0x45, 0, 0, 0, 0, 0, 0, 0, 0, 99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true, 22, 1},
      {"truncated header", frame(1, 1000, {0x45}), true, 1, 1},
      {"shorter than the virtio header", std::vector<std::byte>(4), true, 4, 1},
  };
  for (const auto& c : cases) {
    WireCost cost = wire_cost(c.bytes, c.vnet);
    EXPECT_EQ(cost.ip_bytes, c.ip_bytes) << c.name;
    EXPECT_EQ(cost.segments, c.segments) << c.name;
  }
}

}  // namespace
}  // namespace zof::netlab
