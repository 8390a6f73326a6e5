// Helpers shared by the verified-streaming tests and fuzz targets.
#pragma once

#include <cstring>
#include <random>

#include "base/bytes.hpp"
#include "blake3/blake3.hpp"
#include "verified/tree.hpp"

namespace zof::verified::testing {

inline Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  Bytes b(n);
  std::mt19937_64 rng(seed);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(b.data() + i, &v, 8);
  }
  for (; i < n; ++i) b[i] = static_cast<std::uint8_t>(rng());
  return b;
}

// The outboard computed the plain way: every group's chaining value on its
// own, then a recursive pre-order walk. Independent of the engine's pieces,
// levels and threads.
inline blake3::Hash reference_node(ByteSpan data, std::uint64_t start, std::uint64_t end, Bytes& out,
                                   bool root) {
  if (end - start == 1) {
    ByteSpan group = data.subspan(start * kGroupLen, group_len(data.size(), start));
    return root ? blake3::hash(group) : blake3::subtree_cv(group, start * kChunksPerGroup);
  }
  const std::uint64_t mid = start + left_groups(end - start);
  const std::size_t at = out.size();
  out.resize(at + kPairLen);
  blake3::Hash left = reference_node(data, start, mid, out, false);
  blake3::Hash right = reference_node(data, mid, end, out, false);
  std::memcpy(out.data() + at, left.data(), 32);
  std::memcpy(out.data() + at + 32, right.data(), 32);
  return root ? blake3::parent_root(left, right) : blake3::parent_cv(left, right);
}

inline Bytes reference_outboard(ByteSpan data, blake3::Hash* root = nullptr) {
  Bytes out;
  blake3::Hash r = reference_node(data, 0, group_count(data.size()), out, true);
  if (root != nullptr) *root = r;
  return out;
}

}  // namespace zof::verified::testing
