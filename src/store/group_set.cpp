/*
 * Stores group numbers as bits in 64-bit words and converts them to and from sorted runs. Bits are
 * set only in insert, which also keeps the count, so insert_range, clip and decode all go through
 * it. runs() yields maximal runs in ascending order, and to_ranges, clip and encode rely on that
 * order. decode accepts only the form that encode writes.
 */
#include "store/group_set.hpp"

#include <bit>

#include "base/diag.hpp"

namespace zof::store {

using verified::ChunkRanges;

// Group 200 is bit 8 of word 3. A group beyond the last word is simply absent.
bool GroupSet::contains(std::uint64_t group) const {
  const std::uint64_t w = group / 64;
  return w < words_.size() && ((words_[w] >> (group % 64)) & 1) != 0;
}

// An empty range gives true.
bool GroupSet::contains_all(std::uint64_t start, std::uint64_t end) const {
  for (std::uint64_t g = start; g < end; ++g) {
    // Whole words at a time where aligned.
    if (g % 64 == 0 && end - g >= 64) {
      const std::uint64_t w = g / 64;
      if (w >= words_.size() || words_[w] != ~std::uint64_t{0}) return false;
      // The loop's own ++g adds the 64th step.
      g += 63;
      continue;
    }
    if (!contains(g)) return false;
  }
  return true;
}

// Grows the bitmap up to the group's word, so the number decides the memory taken; callers with
// outside input must bound it first, as decode does.
bool GroupSet::insert(std::uint64_t group) {
  const std::uint64_t w = group / 64;
  if (w >= words_.size()) words_.resize(static_cast<std::size_t>(w + 1), 0);
  // The 64-bit one matters: shifting a plain int by 32 or more is undefined.
  const std::uint64_t bit = std::uint64_t{1} << (group % 64);
  // Leaving early keeps count_ exact when a group is inserted twice.
  if ((words_[w] & bit) != 0) return false;
  words_[w] |= bit;
  ++count_;
  return true;
}

void GroupSet::insert_range(std::uint64_t start, std::uint64_t end) {
  for (std::uint64_t g = start; g < end; ++g) insert(g);
}

std::uint64_t GroupSet::end() const {
  for (std::size_t w = words_.size(); w-- > 0;) {
    // If 200 is the highest group, word 3 has 55 leading zeros: 192 + 64 - 55 = 201.
    if (words_[w] != 0) return w * 64 + 64 - static_cast<std::uint64_t>(std::countl_zero(words_[w]));
  }
  return 0;
}

// in_run and start carry over from word to word, so groups 63 to 65 come out as one run, not two.
std::vector<GroupSet::Run> GroupSet::runs() const {
  std::vector<Run> out;
  bool in_run = false;
  std::uint64_t start = 0;
  for (std::size_t w = 0; w < words_.size(); ++w) {
    const std::uint64_t word = words_[w];
    // Skip words that continue the current state entirely.
    if (!in_run && word == 0) continue;
    if (in_run && word == ~std::uint64_t{0}) continue;
    for (unsigned b = 0; b < 64; ++b) {
      const bool set = ((word >> b) & 1) != 0;
      const std::uint64_t g = w * 64 + b;
      if (set && !in_run) {
        start = g;
        in_run = true;
      } else if (!set && in_run) {
        out.push_back({start, g});
        in_run = false;
      }
    }
  }
  // A run reaching the last bit of the last word meets no clear bit that would close it.
  if (in_run) out.push_back({start, words_.size() * 64});
  return out;
}

ChunkRanges ranges_from_runs(const std::vector<GroupSet::Run>& runs) {
  // Pairwise unions, level by level.
  std::vector<ChunkRanges> level;
  level.reserve(runs.size());
  for (const auto& r : runs) level.push_back(ChunkRanges::range(r.start, r.end));
  if (level.empty()) return {};
  while (level.size() > 1) {
    std::vector<ChunkRanges> next;
    next.reserve(level.size() / 2 + 1);
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) next.push_back(level[i] | level[i + 1]);
    // An odd one out moves up unpaired, so five runs shrink to 3, 2 and then 1.
    if (level.size() % 2 == 1) next.push_back(std::move(level.back()));
    level = std::move(next);
  }
  return std::move(level.front());
}

ChunkRanges GroupSet::to_ranges() const { return ranges_from_runs(runs()); }

void GroupSet::clip(std::uint64_t limit) {
  std::vector<Run> kept;
  for (const Run& r : runs()) {
    // Runs ascend, so all later ones lie past the limit too.
    if (r.start >= limit) break;
    kept.push_back({r.start, std::min(r.end, limit)});
  }
  words_.clear();
  count_ = 0;
  for (const Run& r : kept) insert_range(r.start, r.end);
}

// Runs [0, 3) and [5, 6) are written as 2, then 0 3, then 2 1.
void GroupSet::encode(Bytes& out) const {
  const auto rs = runs();
  append_varint(out, rs.size());
  std::uint64_t prev = 0;
  for (const Run& r : rs) {
    append_varint(out, r.start - prev);
    append_varint(out, r.end - r.start);
    prev = r.end;
  }
}

Result<GroupSet> GroupSet::decode(ByteReader& in, std::uint64_t limit) {
  ZOF_TRY(std::uint64_t n, in.varint());
  // Each run takes at least two bytes.
  if (n > in.remaining() / 2) return Error("group record: more runs than bytes");
  GroupSet set;
  std::uint64_t prev = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    ZOF_TRY(std::uint64_t gap, in.varint());
    ZOF_TRY(std::uint64_t len, in.varint());
    // A zero gap would mean two touching runs, which runs() would have merged; refusing it leaves
    // one encoding per set.
    if ((i > 0 && gap == 0) || len == 0) return Error("group record: runs are not canonical");
    // Written as subtractions because prev + gap + len could wrap around. prev never exceeds
    // limit, and gap is tested first, so neither difference goes below zero. With limit 10, gap 5
    // and length 6, 6 > 5 is refused before anything is inserted.
    if (gap > limit - prev || len > limit - prev - gap) {
      return Error(str_cat("group record: groups past the blob's ", limit, " groups"));
    }
    set.insert_range(prev + gap, prev + gap + len);
    prev += gap + len;
  }
  return set;
}

}  // namespace zof::store
