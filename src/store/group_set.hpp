// The chunk groups of a partial blob that are written and verified: a
// bitmap that grows with the highest group seen (one bit per 16 KiB, so
// 16 KiB of memory for a 2 GiB blob), persisted as runs of set bits.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "verified/chunk_ranges.hpp"

namespace zof::store {

class GroupSet {
 public:
  struct Run {
    std::uint64_t start;
    std::uint64_t end;  // exclusive
    friend bool operator==(const Run&, const Run&) = default;
  };

  bool contains(std::uint64_t group) const;
  // Whether every group of [start, end) is in the set.
  bool contains_all(std::uint64_t start, std::uint64_t end) const;
  // True when the group was new.
  bool insert(std::uint64_t group);
  void insert_range(std::uint64_t start, std::uint64_t end);
  std::uint64_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // One past the highest group in the set (0 when empty).
  std::uint64_t end() const;

  std::vector<Run> runs() const;
  verified::ChunkRanges to_ranges() const;
  // Keeps only groups below `limit`.
  void clip(std::uint64_t limit);

  // varint run count, then per run: gap from the previous run's end (the
  // first from 0) and length, both varints, both non-zero except the first
  // gap.
  void encode(Bytes& out) const;
  // Rejects runs past `limit` (which thus bounds the memory taken: limit / 8
  // bytes) and non-canonical input.
  static Result<GroupSet> decode(ByteReader& in, std::uint64_t limit);

  friend bool operator==(const GroupSet& a, const GroupSet& b) { return a.runs() == b.runs(); }

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t count_ = 0;
};

// Union of many disjoint ranges given in order, in O(n log n) (repeated
// unions one range at a time would copy the set each time).
verified::ChunkRanges ranges_from_runs(const std::vector<GroupSet::Run>& runs);

}  // namespace zof::store
