// Fuzz target: chunk range decoding never crashes, accepts only the
// canonical form, and the set operations agree with membership.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "verified/chunk_ranges.hpp"

namespace {

using zof::verified::ChunkRanges;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zof::ByteReader in({data, size});
  auto a = ChunkRanges::decode(in);
  if (!a.ok()) return 0;
  const std::size_t used = in.position();
  zof::Bytes again;
  check(a->encode(again).ok());
  check(again.size() == used && std::equal(again.begin(), again.end(), data));
  const auto& bounds = a->boundaries();
  for (std::size_t i = 1; i < bounds.size(); ++i) check(bounds[i - 1] < bounds[i]);

  auto b = ChunkRanges::decode(in);
  if (!b.ok()) return 0;
  const ChunkRanges u = *a | *b, x = *a & *b, d = *a - *b;
  // Membership only changes at boundaries: probing each and its neighbours
  // covers every case.
  std::vector<std::uint64_t> probes = {0};
  for (const auto* set : {&*a, &*b}) {
    for (std::uint64_t v : set->boundaries()) {
      probes.push_back(v);
      if (v > 0) probes.push_back(v - 1);
      probes.push_back(v + 1);
    }
  }
  for (std::uint64_t p : probes) {
    const bool in_a = a->contains(p), in_b = b->contains(p);
    check(u.contains(p) == (in_a || in_b));
    check(x.contains(p) == (in_a && in_b));
    check(d.contains(p) == (in_a && !in_b));
  }
  return 0;
}
