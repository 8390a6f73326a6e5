/*
 * Tests the group set and the record codecs that store it. Fixed cases aim at the 64-bit word
 * boundaries, and random sets are compared with ChunkRanges as an independent model and sent
 * through encode and decode. The codec tests then damage valid records byte by byte and expect a
 * refusal. ASSERT is used where later lines would read a result that is not there.
 */
#include "store/group_set.hpp"

#include <gtest/gtest.h>

#include <random>

#include "store/records.hpp"

namespace zof::store {
namespace {

using verified::ChunkRanges;

TEST(GroupSet, InsertContainsRunsAndEnd) {
  GroupSet s;
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.end(), 0u);
  // Chosen for the word layout: 63 to 65 cross from word 0 into word 1, word 2 stays empty, and
  // 200 sits alone in word 3. The unsorted start shows that insertion order does not matter.
  for (std::uint64_t g : {5, 0, 1, 2, 63, 64, 65, 200}) EXPECT_TRUE(s.insert(g));
  EXPECT_FALSE(s.insert(64));  // already there
  EXPECT_EQ(s.count(), 8u);
  EXPECT_EQ(s.end(), 201u);
  EXPECT_TRUE(s.contains(63));
  EXPECT_FALSE(s.contains(3));
  // Would be word 1562, while the bitmap holds four; the lookup must not read past the end.
  EXPECT_FALSE(s.contains(100000));
  EXPECT_TRUE(s.contains_all(0, 3));
  EXPECT_FALSE(s.contains_all(0, 4));
  EXPECT_TRUE(s.contains_all(63, 66));
  std::vector<GroupSet::Run> want{{0, 3}, {5, 6}, {63, 66}, {200, 201}};
  EXPECT_EQ(s.runs(), want);
  EXPECT_EQ(s.to_ranges(), ChunkRanges::range(0, 3) | ChunkRanges::range(5, 6) | ChunkRanges::range(63, 66) |
                               ChunkRanges::range(200, 201));
}

// Covers the whole-word shortcuts and a run that ends exactly where the bitmap ends, so that
// runs() has to close it after its loop.
TEST(GroupSet, WholeWordsAndRunToTheLastBit) {
  GroupSet s;
  s.insert_range(64, 192);  // two whole words
  EXPECT_TRUE(s.contains_all(64, 192));
  // One group too many on either side: 63 is tested singly before the aligned part, 192 after it.
  EXPECT_FALSE(s.contains_all(63, 192));
  EXPECT_FALSE(s.contains_all(64, 193));
  std::vector<GroupSet::Run> want{{64, 192}};
  EXPECT_EQ(s.runs(), want);
  EXPECT_EQ(s.end(), 192u);
  // Cuts inside word 1. The count must follow the rebuilt bits: 100 - 64 = 36.
  s.clip(100);
  want = {{64, 100}};
  EXPECT_EQ(s.runs(), want);
  EXPECT_EQ(s.count(), 36u);
}

TEST(GroupSet, RandomSetsMatchTheRangeSetAndSurviveEncoding) {
  // The fixed seed gives the same sets on each run, so a failing round can be reproduced.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 50; ++round) {
    GroupSet s;
    ChunkRanges expect;
    const std::uint64_t span = 1 + rng() % 3000;
    const int inserts = static_cast<int>(rng() % 400);
    for (int i = 0; i < inserts; ++i) {
      // Staying below span lets decode use span as its limit. With a small span many inserts are
      // duplicates, which the count comparison below would expose.
      const std::uint64_t g = rng() % span;
      s.insert(g);
      expect |= ChunkRanges::single(g);
    }
    ASSERT_EQ(s.to_ranges(), expect) << "round " << round;
    EXPECT_EQ(s.count(), expect.count_below(ChunkRanges::kNoEnd));
    Bytes enc;
    s.encode(enc);
    ByteReader in(enc);
    auto back = GroupSet::decode(in, span);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, s);
    // decode must consume exactly what encode wrote, since other fields may follow in the same
    // buffer.
    EXPECT_TRUE(in.empty());
  }
}

TEST(GroupSet, DecodeRejectsMalformedRuns) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t limit;
  };
  // The cases reach different checks in decode. The truncated run is already refused by the run
  // count: one byte left allows 1 / 2 = 0 runs.
  const Case cases[] = {
      {"truncated count", {}, 100},
      {"more runs than bytes", {0x05, 0x00, 0x01}, 100},
      {"zero length", {0x01, 0x00, 0x00}, 100},
      {"zero gap after the first run", {0x02, 0x00, 0x01, 0x00, 0x01}, 100},
      {"past the limit", {0x01, 0x05, 0x06}, 10},
      {"gap past the limit", {0x01, 0x0b, 0x01}, 10},
      {"overflowing length", {0x01, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 1000},
      {"truncated run", {0x01, 0x02}, 100},
  };
  for (const auto& c : cases) {
    ByteReader in(c.bytes);
    EXPECT_FALSE(GroupSet::decode(in, c.limit).ok()) << c.name;
  }
}

TEST(PartialRecordCodec, RoundTripsIgnoresOlderTailsAndRefusesDamage) {
  PartialRecord r;
  r.seq = 41;
  r.size = 1'000'000;
  r.groups.insert_range(0, 10);
  // 1,000,000 bytes fill 61 groups of 16384 and part of another, so group 61 is the last valid one
  // and this run ends exactly there.
  r.groups.insert_range(20, 62);
  Bytes enc = encode_partial_record(r);
  auto back = decode_partial_record(enc, 1000);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->seq, 41u);
  EXPECT_EQ(back->size, r.size);
  EXPECT_EQ(back->groups, r.groups);

  // A shorter record written over a longer one leaves the old tail behind.
  PartialRecord unproven;
  unproven.seq = 42;
  unproven.groups.insert(3);
  Bytes slot = enc;
  const Bytes shorter = encode_partial_record(unproven);
  // Without a strictly shorter record no old tail would remain and the overlay would test nothing.
  ASSERT_LT(shorter.size(), slot.size());
  std::copy(shorter.begin(), shorter.end(), slot.begin());
  back = decode_partial_record(slot, 1000);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->seq, 42u);
  // The longer record's size must not show through in one that has none.
  EXPECT_FALSE(back->size.has_value());
  EXPECT_EQ(back->groups.count(), 1u);
  EXPECT_TRUE(back->groups.contains(3));

  // Any flipped bit is noticed; so is a torn (cut-off) record.
  for (std::size_t i = 0; i < enc.size(); ++i) {
    Bytes bad = enc;
    // One bit per byte is flipped, over the full length, so no position in the record goes
    // unchecked.
    bad[i] ^= 0x10;
    EXPECT_FALSE(decode_partial_record(bad, 1000).ok()) << "byte " << i;
  }
  // Starts with an empty input and stops one byte short of the full record, which would decode.
  for (std::size_t n = 0; n < enc.size(); ++n) {
    EXPECT_FALSE(decode_partial_record(ByteSpan(enc).first(n), 1000).ok()) << "cut at " << n;
  }
  // Claims past the limit the caller gives (the data file's length).
  EXPECT_FALSE(decode_partial_record(enc, 40).ok());
  // Claims past the proven size's groups.
  PartialRecord beyond;
  // Three full groups allow 0 to 2, so group 3 is refused although the caller's limit of 1000
  // would admit it.
  beyond.size = 16384 * 3;
  beyond.groups.insert(3);
  EXPECT_FALSE(decode_partial_record(encode_partial_record(beyond), 1000).ok());
}

TEST(RefRecordCodec, RoundTripsAndRefusesDamage) {
  RefRecord r;
  // Spaces and quotes must come back unchanged.
  r.path = "/home/u/Files/report \"final\".pdf";
  // 2ull << 30 is 2147483648, one more than a signed 32-bit value holds, so a narrowed field would
  // fail the comparison.
  r.identity = {66306, 1234567, 2ull << 30, 1700000000, 123456789, 1700000001, 5, };
  Bytes enc = encode_ref_record(r);
  auto back = decode_ref_record(enc);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->path, r.path);
  EXPECT_EQ(back->identity, r.identity);
  for (std::size_t i = 0; i < enc.size(); ++i) {
    Bytes bad = enc;
    bad[i] ^= 0x01;
    EXPECT_FALSE(decode_ref_record(bad).ok()) << "byte " << i;
  }
  // An intact record of the other kind is refused too, so the two cannot be mistaken for each
  // other.
  EXPECT_FALSE(decode_ref_record(encode_partial_record({})).ok());
}

}  // namespace
}  // namespace zof::store
