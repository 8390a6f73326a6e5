/*
 * Keeps a set of chunk indexes as a strictly increasing list of boundaries, each of which flips
 * membership: {2, 5, 8} means [2, 5) and everything from 8 on. An odd count therefore means the
 * last range has no end. Lookups go by the parity of the boundaries passed, the set operators
 * share one sweep, and the wire form carries the gaps between boundaries. Decoding rejects input
 * that would break the order.
 */
#include "verified/chunk_ranges.hpp"

#include <algorithm>

#include "base/diag.hpp"

namespace zof::verified {
namespace {

enum class Op { kUnion, kIntersection, kDifference };

bool apply(Op op, bool a, bool b) {
  switch (op) {
    case Op::kUnion:
      return a || b;
    case Op::kIntersection:
      return a && b;
    case Op::kDifference:
      return a && !b;
  }
  return false;
}

// Sweeps both boundary lists in order; a boundary is emitted wherever the
// combined membership changes.
std::vector<std::uint64_t> combine(const std::vector<std::uint64_t>& a,
                                   const std::vector<std::uint64_t>& b, Op op) {
  // For {0, 10} minus {5, 15}, membership turns on at 0 and off at 5, then stays off at 10 and 15,
  // so the result is {0, 5}.
  std::vector<std::uint64_t> out;
  std::size_t i = 0, j = 0;
  bool in_a = false, in_b = false, in_out = false;
  while (i < a.size() || j < b.size()) {
    // A list that has run out counts as kNoEnd, so the other one supplies the minimum.
    std::uint64_t x = std::min(i < a.size() ? a[i] : ChunkRanges::kNoEnd,
                               j < b.size() ? b[j] : ChunkRanges::kNoEnd);
    // Both lists are advanced at a shared boundary before membership is judged. That merges
    // touching ranges: {0, 5} | {5, 9} gives {0, 9}, with nothing emitted at 5.
    if (i < a.size() && a[i] == x) {
      in_a = !in_a;
      ++i;
    }
    if (j < b.size() && b[j] == x) {
      in_b = !in_b;
      ++j;
    }
    bool now = apply(op, in_a, in_b);
    if (now != in_out) {
      out.push_back(x);
      in_out = now;
    }
  }
  return out;
}

}  // namespace

ChunkRanges ChunkRanges::from(std::uint64_t start) {
  ChunkRanges r;
  // A start of kNoEnd gives the empty set, as boundaries stay below kNoEnd.
  if (start < kNoEnd) r.boundaries_ = {start};
  return r;
}

ChunkRanges ChunkRanges::range(std::uint64_t start, std::uint64_t end) {
  ChunkRanges r;
  if (start >= end) return r;
  if (end == kNoEnd) return from(start);
  r.boundaries_ = {start, end};
  return r;
}

bool ChunkRanges::contains(std::uint64_t index) const {
  // upper_bound passes boundaries equal to index, so starts are inside and ends outside: in {2,
  // 5}, index 2 has passed one boundary and 5 has passed two.
  auto above = std::upper_bound(boundaries_.begin(), boundaries_.end(), index);
  return (above - boundaries_.begin()) % 2 == 1;
}

bool ChunkRanges::intersects(std::uint64_t start, std::uint64_t end) const {
  if (start >= end) return false;
  auto above = std::upper_bound(boundaries_.begin(), boundaries_.end(), start);
  if ((above - boundaries_.begin()) % 2 == 1) return true;  // start is inside
  return above != boundaries_.end() && *above < end;        // a range starts before end
}

// Ranges never touch, so a single one must cover the whole span; an empty span is always
// contained.
bool ChunkRanges::contains_all(std::uint64_t start, std::uint64_t end) const {
  if (start >= end) return true;
  auto above = std::upper_bound(boundaries_.begin(), boundaries_.end(), start);
  if ((above - boundaries_.begin()) % 2 == 0) return false;  // start is outside
  return above == boundaries_.end() || *above >= end;
}

ChunkRanges ChunkRanges::operator|(const ChunkRanges& o) const {
  ChunkRanges r;
  r.boundaries_ = combine(boundaries_, o.boundaries_, Op::kUnion);
  return r;
}

ChunkRanges ChunkRanges::operator&(const ChunkRanges& o) const {
  ChunkRanges r;
  r.boundaries_ = combine(boundaries_, o.boundaries_, Op::kIntersection);
  return r;
}

ChunkRanges ChunkRanges::operator-(const ChunkRanges& o) const {
  ChunkRanges r;
  r.boundaries_ = combine(boundaries_, o.boundaries_, Op::kDifference);
  return r;
}

std::vector<ChunkRanges::Range> ChunkRanges::ranges() const {
  std::vector<Range> out;
  for (std::size_t i = 0; i < boundaries_.size(); i += 2) {
    // A last start without a partner gets kNoEnd as its end.
    out.push_back({boundaries_[i], i + 1 < boundaries_.size() ? boundaries_[i + 1] : kNoEnd});
  }
  return out;
}

std::uint64_t ChunkRanges::end() const {
  if (boundaries_.empty()) return 0;
  return boundaries_.size() % 2 == 1 ? kNoEnd : boundaries_.back();
}

// The limit cuts an open range to a finite size: {2, 5, 8} below 10 counts 3 + 2 = 5.
std::uint64_t ChunkRanges::count_below(std::uint64_t limit) const {
  std::uint64_t n = 0;
  for (const Range& r : ranges()) {
    if (r.start >= limit) break;
    n += std::min(r.end, limit) - r.start;
  }
  return n;
}

Status ChunkRanges::encode(Bytes& out) const {
  // Checked before anything is appended, so a refusal leaves out untouched.
  if (boundaries_.size() > kMaxBoundaries) {
    return Error(str_cat("too many chunk ranges to send (", range_count(), ", at most ",
                         kMaxBoundaries / 2, ")"));
  }
  append_varint(out, boundaries_.size());
  std::uint64_t prev = 0;
  for (std::uint64_t b : boundaries_) {
    // Writes the gap from the previous boundary: {2, 5, 9} goes out as 3, 2, 3, 4, the first being
    // the count.
    append_varint(out, b - prev);
    prev = b;
  }
  return ok();
}

Result<ChunkRanges> ChunkRanges::decode(ByteReader& in) {
  ZOF_TRY(std::uint64_t count, in.varint().context("chunk ranges: count"));
  // Must come before reserve, so that the input's count cannot ask for an arbitrary amount of
  // memory.
  if (count > kMaxBoundaries) {
    return Error(str_cat("chunk ranges: too many boundaries (", count, ", at most ", kMaxBoundaries, ")"));
  }
  ChunkRanges r;
  r.boundaries_.reserve(static_cast<std::size_t>(count));
  std::uint64_t prev = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    ZOF_TRY(std::uint64_t delta, in.varint().context("chunk ranges: boundary"));
    // Only the first gap may be 0, for a set that starts at chunk 0.
    if (i > 0 && delta == 0) return Error("chunk ranges: ranges are empty, overlap or touch");
    // prev is always below kNoEnd, so the subtraction cannot wrap, and passing this test keeps the
    // sum below kNoEnd too.
    if (delta >= kNoEnd - prev) return Error("chunk ranges: boundary out of range");
    prev += delta;
    r.boundaries_.push_back(prev);
  }
  return r;
}

// Unlike the reader overload, which leaves later bytes to its caller, this one requires the ranges
// to fill data exactly.
Result<ChunkRanges> ChunkRanges::decode(ByteSpan data) {
  ByteReader in(data);
  ZOF_TRY(ChunkRanges r, decode(in));
  if (!in.empty()) return Error("chunk ranges: unexpected bytes after the ranges");
  return r;
}

std::string ChunkRanges::to_string() const {
  std::string s;
  for (const Range& r : ranges()) {
    if (!s.empty()) s += ' ';
    // An open range prints as "[8, ..)".
    s += str_cat("[", r.start, ", ", r.end == kNoEnd ? std::string("..") : std::to_string(r.end), ")");
  }
  return s.empty() ? "[]" : s;
}

}  // namespace zof::verified
