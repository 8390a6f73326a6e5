// A set of chunk-group indices as sorted, non-overlapping, non-adjacent
// half-open ranges; the last range may be open-ended ("to the end of the
// blob, however long"). Used for requests, for the groups a store holds and
// for the groups it still misses.
//
// Indices live in [0, 2^64 - 1): a boundary of 2^64 - 1 is "no end".
//
// Wire form: a varint count of boundaries, then the boundaries as varint
// deltas (the first from 0). Boundaries alternate start, end, start, ...; an
// odd count leaves the last range open. Decoding accepts only the canonical
// form: no zero delta after the first (empty or adjacent ranges), no
// overflow, at most kMaxBoundaries boundaries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace zof::verified {

class ChunkRanges {
 public:
  static constexpr std::uint64_t kNoEnd = UINT64_MAX;
  // The most boundaries a decoded set may have (512 bounded ranges).
  static constexpr std::size_t kMaxBoundaries = 1024;

  struct Range {
    std::uint64_t start;
    std::uint64_t end;  // kNoEnd: open-ended
    friend bool operator==(const Range&, const Range&) = default;
  };

  ChunkRanges() = default;  // empty
  static ChunkRanges all() { return from(0); }
  static ChunkRanges from(std::uint64_t start);  // [start, no end)
  static ChunkRanges range(std::uint64_t start, std::uint64_t end);  // [start, end); empty if start >= end
  static ChunkRanges single(std::uint64_t index) { return range(index, index + 1); }

  bool is_empty() const { return boundaries_.empty(); }
  bool is_all() const { return boundaries_.size() == 1 && boundaries_[0] == 0; }
  bool contains(std::uint64_t index) const;
  // Whether any / every index of [start, end) is in the set (start < end).
  bool intersects(std::uint64_t start, std::uint64_t end) const;
  bool contains_all(std::uint64_t start, std::uint64_t end) const;

  ChunkRanges operator|(const ChunkRanges& other) const;  // union
  ChunkRanges operator&(const ChunkRanges& other) const;  // intersection
  ChunkRanges operator-(const ChunkRanges& other) const;  // difference
  ChunkRanges& operator|=(const ChunkRanges& o) { return *this = *this | o; }
  ChunkRanges& operator&=(const ChunkRanges& o) { return *this = *this & o; }
  ChunkRanges& operator-=(const ChunkRanges& o) { return *this = *this - o; }
  friend bool operator==(const ChunkRanges&, const ChunkRanges&) = default;

  // The ranges in order.
  std::vector<Range> ranges() const;
  std::size_t range_count() const { return (boundaries_.size() + 1) / 2; }
  const std::vector<std::uint64_t>& boundaries() const { return boundaries_; }
  // Largest index in the set plus one; kNoEnd when open-ended, 0 when empty.
  std::uint64_t end() const;
  // Number of indices below `limit` in the set.
  std::uint64_t count_below(std::uint64_t limit) const;

  // Fails when there are more than kMaxBoundaries boundaries.
  Status encode(Bytes& out) const;
  static Result<ChunkRanges> decode(ByteReader& in);
  static Result<ChunkRanges> decode(ByteSpan data);  // must consume everything

  std::string to_string() const;  // "[0, 4) [10, ..)"

 private:
  // Strictly increasing, every value < kNoEnd.
  std::vector<std::uint64_t> boundaries_;
};

}  // namespace zof::verified
