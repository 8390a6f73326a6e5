/*
 * Checks the tree arithmetic against slower or independent derivations: BLAKE3's chunk split, a
 * recursive numbering, a sum over the walk's steps, and a search through the ancestors of single
 * groups. Sizes come from a fixed list of edge cases and from generators with fixed seeds. The
 * numbering test comes before those that rely on ancestors() as their reference, so when several
 * fail, start with the numbering.
 */
#include "verified/tree.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "blake3/blake3.hpp"

namespace zof::verified {
namespace {

// EncodedSizeMatchesTheWalk takes its first 13 sizes from here by index, so the list must not
// become shorter without changing that bound.
const std::uint64_t kSizes[] = {0,
                                1,
                                kGroupLen - 1,
                                kGroupLen,
                                kGroupLen + 1,
                                2 * kGroupLen,
                                3 * kGroupLen - 7,
                                5 * kGroupLen,
                                8 * kGroupLen,
                                13 * kGroupLen + 1,
                                64 * kGroupLen,
                                100 * kGroupLen + 5000,
                                1000 * kGroupLen};

TEST(Tree, GroupSplitIsBlake3ChunkSplit) {
  // BLAKE3 puts the largest power of two of chunks that leaves at least one
  // byte on the right into the left subtree; above one group of input that
  // is always a whole number of groups, and the same number left_groups()
  // gives.
  std::mt19937_64 rng(3);
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t s : kSizes) {
    // A blob of one group has no parent to split, and left_groups() needs a count of at least 2.
    if (s > kGroupLen) sizes.push_back(s);
  }
  for (int i = 0; i < 2000; ++i) sizes.push_back(kGroupLen + 1 + rng() % (1ULL << 40));
  for (std::uint64_t size : sizes) {
    // Rounds up to whole chunks. For one byte more than a group that is 17 chunks, 16 of them on
    // the left, which is one group and matches left_groups(2).
    const std::uint64_t chunks = (size + blake3::kChunkLen - 1) / blake3::kChunkLen;
    const std::uint64_t blake3_left_chunks = std::bit_floor(chunks - 1);
    ASSERT_EQ(blake3_left_chunks % kChunksPerGroup, 0u) << size;
    ASSERT_EQ(blake3_left_chunks / kChunksPerGroup, left_groups(group_count(size))) << size;
  }
}

// The reference numbering: a plain recursive pre-order walk.
void reference_nodes(std::uint64_t start, std::uint64_t end, std::vector<Node>& out) {
  if (end - start < 2) return;
  const std::uint64_t mid = start + left_groups(end - start);
  out.push_back({out.size(), start, mid, end});
  reference_nodes(start, mid, out);
  reference_nodes(mid, end, out);
}

TEST(Tree, NodesAreNumberedInPreOrder) {
  for (std::uint64_t size : kSizes) {
    SCOPED_TRACE(size);
    const std::uint64_t n = group_count(size);
    EXPECT_EQ(outboard_size(size), (n - 1) * kPairLen);
    std::vector<Node> expected;
    reference_nodes(0, n, expected);
    std::vector<Node> visited;
    for_each_node(size, [&](const Node& node) { visited.push_back(node); });
    ASSERT_EQ(visited, expected);
    for (const Node& node : expected) {
      EXPECT_EQ(find_node(size, node.start, node.end), node);
    }
    // Every group's ancestors, root first, each containing the group.
    for (std::uint64_t g = 0; g < n; g += 1 + n / 50) {
      const auto path = ancestors(size, g);
      std::uint64_t left_turns = 0;
      for (std::size_t i = 0; i < path.size(); ++i) {
        ASSERT_TRUE(path[i].start <= g && g < path[i].end);
        EXPECT_EQ(path[i], expected[path[i].index]);
        // A node's number is its first group plus the left turns above it.
        EXPECT_EQ(path[i].index, path[i].start + left_turns);
        // Counted after the comparison, because the turn taken at this node affects only the nodes
        // below. For group 2 of five, the path is 0, then 1 after one left turn, then 3, which is
        // first group 2 plus that same turn.
        if (g < path[i].mid) ++left_turns;
      }
    }
    EXPECT_FALSE(find_node(size, 0, n + 1).has_value());
    EXPECT_FALSE(find_node(size, 0, 1).has_value());  // a group is no parent
    EXPECT_TRUE(ancestors(size, n).empty());
  }
}

TEST(Tree, GroupLengths) {
  // The empty blob's group 0 exists but has length 0, the same answer as for a group past the end.
  struct Case {
    std::uint64_t size, group, len;
  } cases[] = {{0, 0, 0},
               {1, 0, 1},
               {kGroupLen, 0, kGroupLen},
               {kGroupLen + 1, 0, kGroupLen},
               {kGroupLen + 1, 1, 1},
               {kGroupLen + 1, 2, 0},
               {5 * kGroupLen, 4, kGroupLen}};
  for (const auto& c : cases) EXPECT_EQ(group_len(c.size, c.group), c.len) << c.size << " " << c.group;
}

TEST(Tree, EffectiveRangesClipOrFallBackToTheLastGroup) {
  const std::uint64_t size = 10 * kGroupLen + 3;  // 11 groups
  struct Case {
    ChunkRanges requested;
    ChunkRanges expected;
  } cases[] = {
      {ChunkRanges::all(), ChunkRanges::range(0, 11)},
      {ChunkRanges::range(2, 5), ChunkRanges::range(2, 5)},
      {ChunkRanges::range(9, 40), ChunkRanges::range(9, 11)},
      {ChunkRanges::from(11), ChunkRanges::single(10)},
      {ChunkRanges::range(500, 501), ChunkRanges::single(10)},
      {ChunkRanges(), ChunkRanges::single(10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_ranges(size, c.requested), c.expected) << c.requested.to_string();
  }
  EXPECT_EQ(effective_ranges(0, ChunkRanges()), ChunkRanges::single(0));
}

TEST(Tree, EncodedSizeMatchesTheWalk) {
  std::mt19937_64 rng(4);
  for (int trial = 0; trial < 400; ++trial) {
    const std::uint64_t size = trial < 13 ? kSizes[trial] : rng() % (300 * kGroupLen);
    const std::uint64_t n = group_count(size);
    ChunkRanges requested;
    for (int i = 0; i < 3; ++i) {
      // `a` can be up to two groups past the end, so some requests are clipped and some may fall
      // back to the last group.
      const std::uint64_t a = rng() % (n + 3);
      requested |= ChunkRanges::range(a, a + 1 + rng() % (n / 2 + 1));
    }
    if (trial % 5 == 0) requested = ChunkRanges::all();
    // The walk does not include the size prefix, so the sum starts with it.
    std::uint64_t walked = kSizeLen;
    TreeWalk walk(size, effective_ranges(size, requested));
    ChunkRanges leaves;
    while (auto step = walk.next()) {
      walked += step->is_leaf ? step->len : kPairLen;
      if (step->is_leaf) leaves |= ChunkRanges::single(step->group);
    }
    EXPECT_EQ(encoded_size(size, requested), walked) << size << " " << requested.to_string();
    // Equal sums could hide a wrong choice of groups of the same length, so the groups themselves
    // are compared too.
    EXPECT_EQ(leaves, effective_ranges(size, requested));
  }
}

TEST(Tree, ServableGroupsNeedEveryAncestor) {
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 300; ++trial) {
    const std::uint64_t size = 1 + rng() % (200 * kGroupLen);
    const std::uint64_t n = group_count(size);
    ChunkRanges present;
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t a = rng() % n;
      // A range may run past group n - 1; such groups do not exist and must not appear in the
      // result.
      present |= ChunkRanges::range(a, a + 1 + rng() % 20);
    }
    // The parents a store would hold for those groups, with a few lost.
    ChunkRanges nodes;
    for (std::uint64_t g = 0; g < n; ++g) {
      if (!present.contains(g)) continue;
      for (const Node& node : ancestors(size, g)) nodes |= ChunkRanges::single(node.index);
    }
    // A one-group blob has no parents, and without the test on n the modulo would divide by zero.
    // The parent drawn may not be in the set, in which case nothing is lost.
    for (int i = 0; i < 2 && n > 1; ++i) nodes -= ChunkRanges::single(rng() % (n - 1));
    ChunkRanges expected;
    for (std::uint64_t g = 0; g < n; ++g) {
      if (!present.contains(g)) continue;
      // Stays true for a group without ancestors, so a one-group blob can be served with no
      // parents held.
      bool all = true;
      for (const Node& node : ancestors(size, g)) all &= nodes.contains(node.index);
      if (all) expected |= ChunkRanges::single(g);
    }
    EXPECT_EQ(servable_groups(size, present, nodes), expected)
        << size << " present " << present.to_string() << " nodes " << nodes.to_string();
  }
}

}  // namespace
}  // namespace zof::verified
