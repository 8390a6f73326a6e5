// The tree of a blob as verified streaming sees it: BLAKE3's tree with chunk
// groups of 16 KiB (16 chunks) as leaves.
//
// A blob of `size` bytes has n = max(1, ceil(size / 16 KiB)) groups; only the
// last may be short (or empty, for the empty blob). A node over groups
// [start, end) with two or more groups is a parent: its left child holds the
// largest power of two of groups below its count, its right child the rest.
// This is exactly BLAKE3's own split: BLAKE3 puts the largest power of two of
// chunks that leaves at least one byte in the left subtree, and for more than
// one group of input that power of two is at least 16 chunks, so it always
// falls on a group boundary. Each group's leaf value is the chaining value of
// its chunks' subtree; for a blob of one group the root is the plain hash.
//
// Parents are numbered in pre-order (a parent before its left subtree, before
// its right subtree): the root is 0, a node's left child is its number + 1
// and its right child its number + the left child's group count. Equivalently
// a node's number is its first group plus the number of left turns on the
// path down to it. The parents of any subtree are therefore contiguous
// numbers, and the outboard stores parent k's 64 bytes at offset 64 * k.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "verified/chunk_ranges.hpp"

namespace zof::verified {

inline constexpr std::uint64_t kGroupLen = 16384;
inline constexpr std::uint64_t kChunksPerGroup = 16;
inline constexpr unsigned kGroupLog2Chunks = 4;
inline constexpr std::size_t kPairLen = 64;   // a parent: left and right chaining values
inline constexpr std::size_t kSizeLen = 8;    // the little-endian size that starts a stream

std::uint64_t group_count(std::uint64_t size);
// (group_count(size) - 1) * 64.
std::uint64_t outboard_size(std::uint64_t size);
// Bytes of group g (0 past the end).
std::uint64_t group_len(std::uint64_t size, std::uint64_t g);
// Groups in the left child of a node of `count` >= 2 groups.
std::uint64_t left_groups(std::uint64_t count);

// A parent node: groups [start, end), left child [start, mid), right child
// [mid, end), stored at outboard offset 64 * index.
struct Node {
  std::uint64_t index;
  std::uint64_t start;
  std::uint64_t mid;
  std::uint64_t end;
  friend bool operator==(const Node&, const Node&) = default;
};

// The parent over exactly groups [start, end), if the tree has one.
std::optional<Node> find_node(std::uint64_t size, std::uint64_t start, std::uint64_t end);
// The parents above group g, root first (empty for a one-group blob).
std::vector<Node> ancestors(std::uint64_t size, std::uint64_t group);
// Every parent in pre-order (outboard order); n - 1 calls.
void for_each_node(std::uint64_t size, const std::function<void(const Node&)>& visit);

// The groups a response for `requested` carries: requested ∩ [0, n), or the
// last group alone when that is empty (so that every response proves the
// size it states).
ChunkRanges effective_ranges(std::uint64_t size, const ChunkRanges& requested);
// Length of the response for `requested`, size prefix included.
std::uint64_t encoded_size(std::uint64_t size, const ChunkRanges& requested);
// The groups a partial blob can serve: those in groups_present whose every
// ancestor is in nodes_present (a set of parent numbers).
ChunkRanges servable_groups(std::uint64_t size, const ChunkRanges& groups_present,
                            const ChunkRanges& nodes_present);

// Walks the tree in pre-order, visiting only subtrees that hold a wanted
// group: the order of a response. Memory is bounded by the tree's depth.
class TreeWalk {
 public:
  struct Step {
    bool is_leaf;
    Node node;            // parent steps
    bool visit_left;      // parent steps: whether the walk descends left...
    bool visit_right;     // ...and right
    std::uint64_t group;  // leaf steps
    std::uint64_t offset; // leaf steps: byte range of the group
    std::uint64_t len;
  };

  // `wanted` must already be effective_ranges(size, ...).
  TreeWalk(std::uint64_t size, ChunkRanges wanted);
  std::optional<Step> next();

 private:
  struct Pending {
    std::uint64_t index, start, end;
  };
  std::uint64_t size_;
  ChunkRanges wanted_;
  std::vector<Pending> stack_;
};

}  // namespace zof::verified
