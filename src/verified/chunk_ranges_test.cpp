/*
 * Checks ChunkRanges in two ways. Random sets over a small universe are expanded into bitmaps
 * through ranges(), and the bitmap results are compared with the set operations and queries. Fixed
 * cases pin the edges, the exact wire bytes and the inputs that decoding must refuse. The
 * generators have fixed seeds, so a failing trial repeats on the next run.
 */
#include "verified/chunk_ranges.hpp"

#include <gtest/gtest.h>

#include <bitset>
#include <random>

namespace zof::verified {
namespace {

// Small sets modelled as bitmaps over [0, kUniverse); an open-ended range
// covers everything from its start to the end of the model.
constexpr std::uint64_t kUniverse = 80;
using Model = std::bitset<kUniverse>;

ChunkRanges random_set(std::mt19937_64& rng) {
  ChunkRanges r;
  const int ranges = static_cast<int>(rng() % 5);
  for (int i = 0; i < ranges; ++i) {
    // An offset of 0 gives an empty range, so a union with nothing occurs as well. The largest end
    // is 63 + 10 = 73.
    std::uint64_t a = rng() % 64, b = a + rng() % 11;  // bounded ranges end below 75
    r |= ChunkRanges::range(a, b);
  }
  // The latest open start is 74, so an open range covers index 79, the model's last, which no
  // bounded range reaches.
  if (rng() % 3 == 0) r |= ChunkRanges::from(rng() % 75);
  return r;
}

Model model_of(const ChunkRanges& r) {
  Model m;
  for (const auto& range : r.ranges()) {
    // An open end is kNoEnd, which the minimum cuts to 80: [74, ..) sets bits 74 to 79.
    for (std::uint64_t i = range.start; i < std::min(range.end, kUniverse); ++i) m.set(i);
  }
  return m;
}

// A failed ASSERT returns from this helper only, so the caller still goes on to its own
// comparisons.
void expect_canonical(const ChunkRanges& r) {
  const auto& b = r.boundaries();
  for (std::size_t i = 1; i < b.size(); ++i) ASSERT_LT(b[i - 1], b[i]) << r.to_string();
  for (std::uint64_t x : b) ASSERT_LT(x, ChunkRanges::kNoEnd);
}

TEST(ChunkRanges, SetOperationsMatchABitmapModel) {
  std::mt19937_64 rng(1);
  for (int trial = 0; trial < 2000; ++trial) {
    const ChunkRanges a = random_set(rng), b = random_set(rng);
    const Model ma = model_of(a), mb = model_of(b);
    struct Op {
      const char* name;
      ChunkRanges result;
      Model expected;
    } ops[] = {{"union", a | b, ma | mb}, {"intersection", a & b, ma & mb}, {"difference", a - b, ma & ~mb}};
    for (const auto& op : ops) {
      SCOPED_TRACE(op.name + std::string(" of ") + a.to_string() + " and " + b.to_string());
      expect_canonical(op.result);
      EXPECT_EQ(model_of(op.result), op.expected);
      // The open end survives exactly when the model's last index is set.
      EXPECT_EQ(op.result.end() == ChunkRanges::kNoEnd, op.expected.test(kUniverse - 1));
    }
    for (std::uint64_t i = 0; i < kUniverse; ++i) ASSERT_EQ(a.contains(i), ma.test(i)) << i;
    EXPECT_EQ(a.is_empty(), ma.none());
    // s is at most 75 and e at most 75 + 1 + 3 = 79, so test() stays inside the bitmap. The range
    // is never empty, as both queries require.
    const std::uint64_t s = rng() % 76, e = s + 1 + rng() % 4;
    bool any = false, all = true;
    for (std::uint64_t i = s; i < e; ++i) {
      any |= ma.test(i);
      all &= ma.test(i);
    }
    EXPECT_EQ(a.intersects(s, e), any) << a.to_string() << " [" << s << ", " << e << ")";
    EXPECT_EQ(a.contains_all(s, e), all) << a.to_string() << " [" << s << ", " << e << ")";
    // Shifting left by 80 - 70 = 10 pushes bits 70 to 79 out of the bitmap and leaves one bit for
    // each member below 70.
    EXPECT_EQ(a.count_below(70), (ma << (kUniverse - 70)).count());
  }
}

TEST(ChunkRanges, ConstructorsAndEdges) {
  EXPECT_TRUE(ChunkRanges::range(5, 5).is_empty());
  EXPECT_TRUE(ChunkRanges::range(6, 5).is_empty());
  EXPECT_TRUE(ChunkRanges::from(ChunkRanges::kNoEnd).is_empty());
  // Equality compares the boundary lists, so an end of kNoEnd must not be stored as a second
  // boundary.
  EXPECT_EQ(ChunkRanges::range(3, ChunkRanges::kNoEnd), ChunkRanges::from(3));
  EXPECT_TRUE(ChunkRanges::all().is_all());
  EXPECT_TRUE(ChunkRanges::all().contains(ChunkRanges::kNoEnd - 1));
  EXPECT_FALSE(ChunkRanges::from(1).is_all());
  EXPECT_EQ(ChunkRanges::all() - ChunkRanges::all(), ChunkRanges());
  // Adjacent ranges merge into one.
  EXPECT_EQ(ChunkRanges::range(0, 4) | ChunkRanges::range(4, 9), ChunkRanges::range(0, 9));
  EXPECT_EQ((ChunkRanges::range(0, 4) | ChunkRanges::from(10)).to_string(), "[0, 4) [10, ..)");
  EXPECT_EQ(ChunkRanges().to_string(), "[]");
  EXPECT_EQ(ChunkRanges::range(2, 7).end(), 7u);
  EXPECT_EQ(ChunkRanges().end(), 0u);
  EXPECT_EQ(ChunkRanges::from(2).count_below(10), 8u);
  const std::vector<ChunkRanges::Range> expected = {{1, 3}, {5, ChunkRanges::kNoEnd}};
  EXPECT_EQ((ChunkRanges::range(1, 3) | ChunkRanges::from(5)).ranges(), expected);
}

TEST(ChunkRanges, EncodingIsCountThenDeltas) {
  // Boundaries 1, 3, 10 become the count 3 and the deltas 1, 2, 7. The delta 300 takes two varint
  // bytes: its low seven bits, 0x2c, with the continuation bit make 0xac, then 300 >> 7 = 2.
  struct Case {
    ChunkRanges ranges;
    Bytes wire;
  } cases[] = {
      {ChunkRanges(), {0x00}},
      {ChunkRanges::all(), {0x01, 0x00}},
      {ChunkRanges::range(1, 3) | ChunkRanges::from(10), {0x03, 0x01, 0x02, 0x07}},
      {ChunkRanges::range(300, 301), {0x02, 0xac, 0x02, 0x01}},
  };
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_TRUE(c.ranges.encode(out).ok());
    EXPECT_EQ(to_hex(out), to_hex(c.wire)) << c.ranges.to_string();
    auto back = ChunkRanges::decode(c.wire);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, c.ranges);
  }
  std::mt19937_64 rng(2);
  for (int trial = 0; trial < 500; ++trial) {
    ChunkRanges r = random_set(rng);
    // A delta near 2^62 needs a nine-byte varint, which the small sets do not reach. If r is
    // already open-ended, the union absorbs this range.
    if (trial % 7 == 0) r |= ChunkRanges::range(1ULL << 62, (1ULL << 62) + 5);
    Bytes out;
    ASSERT_TRUE(r.encode(out).ok());
    auto back = ChunkRanges::decode(out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, r);
  }
}

TEST(ChunkRanges, DecodingRejectsNonCanonicalAndOversizedSets) {
  Bytes too_many;
  append_varint(too_many, ChunkRanges::kMaxBoundaries + 2);
  // Deltas of 1 give the boundaries 1, 2, ..., 1026, which break no rule but the limit.
  for (std::size_t i = 0; i < ChunkRanges::kMaxBoundaries + 2; ++i) append_varint(too_many, 1);
  Bytes at_limit;
  append_varint(at_limit, ChunkRanges::kMaxBoundaries);
  for (std::size_t i = 0; i < ChunkRanges::kMaxBoundaries; ++i) append_varint(at_limit, 1);
  Bytes overflow = {0x02};
  // The second boundary would be 2^64 - 3 + 5, which wraps to 2 in 64 bits.
  append_varint(overflow, ChunkRanges::kNoEnd - 2);
  append_varint(overflow, 5);
  Bytes no_end_value = {0x01};
  append_varint(no_end_value, ChunkRanges::kNoEnd);

  struct Case {
    const char* what;
    Bytes wire;
  } bad[] = {
      {"empty input", {}},
      {"truncated count", {0x80}},
      {"missing boundaries", {0x02, 0x01}},
      {"empty range (zero delta)", {0x02, 0x05, 0x00}},
      {"adjacent ranges (zero delta)", {0x04, 0x01, 0x02, 0x00, 0x03}},
      {"boundary overflows", overflow},
      {"boundary at the no-end value", no_end_value},
      {"too many boundaries", too_many},
      {"bytes after the ranges", {0x01, 0x00, 0x00}},
      {"overlong varint", {0x01, 0x80, 0x00}},
  };
  for (const auto& c : bad) EXPECT_FALSE(ChunkRanges::decode(c.wire).ok()) << c.what;
  auto ok = ChunkRanges::decode(at_limit);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->range_count(), ChunkRanges::kMaxBoundaries / 2);

  // A set too large to decode is refused at encoding too.
  ChunkRanges big;
  // The 513 indices 0, 2, ..., 1024 have gaps between them, so none merge and the set has 1026
  // boundaries.
  for (std::uint64_t i = 0; i <= ChunkRanges::kMaxBoundaries / 2; ++i) big |= ChunkRanges::single(2 * i);
  Bytes out;
  EXPECT_FALSE(big.encode(out).ok());
}

}  // namespace
}  // namespace zof::verified
