/*
 * Derives the whole tree from the blob's size; no node is stored. The descents start at groups [0,
 * n) with number 0 and split at left_groups(): going left adds 1 to the number, going right adds
 * the left child's group count. TreeWalk does this with a stack, the size and servable
 * computations by recursion, and the numbers must agree because they are positions in the
 * outboard.
 */
#include "verified/tree.hpp"

#include <algorithm>
#include <bit>

namespace zof::verified {

// Subtracting before dividing avoids the overflow that rounding up by addition would meet near
// UINT64_MAX.
std::uint64_t group_count(std::uint64_t size) { return size == 0 ? 1 : (size - 1) / kGroupLen + 1; }

std::uint64_t outboard_size(std::uint64_t size) { return (group_count(size) - 1) * kPairLen; }

// The check on `g` also keeps the subtraction from wrapping below zero.
std::uint64_t group_len(std::uint64_t size, std::uint64_t g) {
  if (g >= group_count(size)) return 0;
  return std::min(kGroupLen, size - g * kGroupLen);
}

// The -1 leaves the right child at least one group: 5 gives 4 and 1, while 8 gives 4 and 4, not 8
// and 0.
std::uint64_t left_groups(std::uint64_t count) { return std::bit_floor(count - 1); }

// Descends towards `start` until the node matches or the range sticks out of it. With five groups,
// [2, 4) is found by going left from 0 to 1, then right by 2 to number 3.
std::optional<Node> find_node(std::uint64_t size, std::uint64_t start, std::uint64_t end) {
  std::uint64_t s = 0, e = group_count(size), index = 0;
  while (e - s >= 2) {
    const std::uint64_t mid = s + left_groups(e - s);
    if (s == start && e == end) return Node{index, s, mid, e};
    if (start >= mid) {
      index += mid - s;
      s = mid;
    } else {
      index += 1;
      e = mid;
    }
    if (start < s || end > e) break;
  }
  return std::nullopt;
}

std::vector<Node> ancestors(std::uint64_t size, std::uint64_t group) {
  std::vector<Node> path;
  std::uint64_t s = 0, e = group_count(size), index = 0;
  if (group >= e) return path;
  while (e - s >= 2) {
    const std::uint64_t mid = s + left_groups(e - s);
    path.push_back({index, s, mid, e});
    if (group >= mid) {
      index += mid - s;
      s = mid;
    } else {
      index += 1;
      e = mid;
    }
  }
  return path;
}

void for_each_node(std::uint64_t size, const std::function<void(const Node&)>& visit) {
  TreeWalk walk(size, ChunkRanges::range(0, group_count(size)));
  while (auto step = walk.next()) {
    if (!step->is_leaf) visit(step->node);
  }
}

// The result is never empty, since group_count() is at least 1 and n - 1 is thus a real group.
ChunkRanges effective_ranges(std::uint64_t size, const ChunkRanges& requested) {
  const std::uint64_t n = group_count(size);
  ChunkRanges r = requested & ChunkRanges::range(0, n);
  if (r.is_empty()) r = ChunkRanges::single(n - 1);
  return r;
}

namespace {

std::uint64_t data_bytes(std::uint64_t size, std::uint64_t start, std::uint64_t end) {
  return std::min(size, end * kGroupLen) - start * kGroupLen;
}

std::uint64_t subtree_bytes(std::uint64_t size, const ChunkRanges& wanted, std::uint64_t s,
                            std::uint64_t e) {
  if (!wanted.intersects(s, e)) return 0;
  if (e - s == 1) return group_len(size, s);
  // A fully wanted subtree of k groups has k - 1 parents, so it is summed without descending;
  // recursion follows only partly wanted nodes.
  if (wanted.contains_all(s, e)) return (e - s - 1) * kPairLen + data_bytes(size, s, e);
  const std::uint64_t mid = s + left_groups(e - s);
  return kPairLen + subtree_bytes(size, wanted, s, mid) + subtree_bytes(size, wanted, mid, e);
}

ChunkRanges servable(std::uint64_t size, const ChunkRanges& present, const ChunkRanges& nodes,
                     std::uint64_t s, std::uint64_t e, std::uint64_t index) {
  if (!present.intersects(s, e)) return {};
  if (e - s == 1) return ChunkRanges::single(s);
  // A subtree's parents are the contiguous numbers [index, index + groups - 1).
  if (nodes.contains_all(index, index + (e - s - 1))) return present & ChunkRanges::range(s, e);
  // Without this parent nothing below it can be verified, whatever else is present.
  if (!nodes.contains(index)) return {};
  const std::uint64_t mid = s + left_groups(e - s);
  return servable(size, present, nodes, s, mid, index + 1) |
         servable(size, present, nodes, mid, e, index + (mid - s));
}

}  // namespace

std::uint64_t encoded_size(std::uint64_t size, const ChunkRanges& requested) {
  return kSizeLen + subtree_bytes(size, effective_ranges(size, requested), 0, group_count(size));
}

ChunkRanges servable_groups(std::uint64_t size, const ChunkRanges& groups_present,
                            const ChunkRanges& nodes_present) {
  return servable(size, groups_present, nodes_present, 0, group_count(size), 0);
}

TreeWalk::TreeWalk(std::uint64_t size, ChunkRanges wanted) : size_(size), wanted_(std::move(wanted)) {
  const std::uint64_t n = group_count(size);
  if (wanted_.intersects(0, n)) stack_.push_back({0, 0, n});
}

std::optional<TreeWalk::Step> TreeWalk::next() {
  if (stack_.empty()) return std::nullopt;
  const Pending p = stack_.back();
  stack_.pop_back();
  Step step{};
  if (p.end - p.start == 1) {
    step.is_leaf = true;
    step.group = p.start;
    step.offset = p.start * kGroupLen;
    step.len = group_len(size_, p.start);
    return step;
  }
  const std::uint64_t mid = p.start + left_groups(p.end - p.start);
  step.is_leaf = false;
  step.node = {p.index, p.start, mid, p.end};
  step.visit_left = wanted_.intersects(p.start, mid);
  step.visit_right = wanted_.intersects(mid, p.end);
  // The right child is pushed first so that the left one is popped first, which gives pre-order.
  if (step.visit_right) stack_.push_back({p.index + (mid - p.start), mid, p.end});
  if (step.visit_left) stack_.push_back({p.index + 1, p.start, mid});
  return step;
}

}  // namespace zof::verified
