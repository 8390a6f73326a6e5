// The lane-parallel hash shared by the SIMD kernels: vector lane i carries
// input i, so one pass through the rounds compresses a block of every input.
// Each kernel file supplies a traits type V (vector type, lane count,
// arithmetic, message transposition, output transposition) and instantiates
// hash_lanes<V>.
//
// Included only by the kernel files, which are compiled for their own
// instruction set; everything here has internal linkage so no copy of it can
// end up in code that runs on a CPU without that instruction set.
#pragma once

#include "blake3/kernel.hpp"

#define ZOF_B3_INLINE inline __attribute__((always_inline))

namespace zof::blake3::detail {
namespace {

template <class V, int R>
ZOF_B3_INLINE void lanes_round(typename V::T v[16], const typename V::T m[16]) {
  constexpr const std::uint8_t* k = kMsgSchedule[R];
  // The four column steps side by side, then the four diagonal steps.
  v[0] = V::add(v[0], m[k[0]]);
  v[1] = V::add(v[1], m[k[2]]);
  v[2] = V::add(v[2], m[k[4]]);
  v[3] = V::add(v[3], m[k[6]]);
  v[0] = V::add(v[0], v[4]);
  v[1] = V::add(v[1], v[5]);
  v[2] = V::add(v[2], v[6]);
  v[3] = V::add(v[3], v[7]);
  v[12] = V::rot16(V::xor_(v[12], v[0]));
  v[13] = V::rot16(V::xor_(v[13], v[1]));
  v[14] = V::rot16(V::xor_(v[14], v[2]));
  v[15] = V::rot16(V::xor_(v[15], v[3]));
  v[8] = V::add(v[8], v[12]);
  v[9] = V::add(v[9], v[13]);
  v[10] = V::add(v[10], v[14]);
  v[11] = V::add(v[11], v[15]);
  v[4] = V::rot12(V::xor_(v[4], v[8]));
  v[5] = V::rot12(V::xor_(v[5], v[9]));
  v[6] = V::rot12(V::xor_(v[6], v[10]));
  v[7] = V::rot12(V::xor_(v[7], v[11]));
  v[0] = V::add(v[0], m[k[1]]);
  v[1] = V::add(v[1], m[k[3]]);
  v[2] = V::add(v[2], m[k[5]]);
  v[3] = V::add(v[3], m[k[7]]);
  v[0] = V::add(v[0], v[4]);
  v[1] = V::add(v[1], v[5]);
  v[2] = V::add(v[2], v[6]);
  v[3] = V::add(v[3], v[7]);
  v[12] = V::rot8(V::xor_(v[12], v[0]));
  v[13] = V::rot8(V::xor_(v[13], v[1]));
  v[14] = V::rot8(V::xor_(v[14], v[2]));
  v[15] = V::rot8(V::xor_(v[15], v[3]));
  v[8] = V::add(v[8], v[12]);
  v[9] = V::add(v[9], v[13]);
  v[10] = V::add(v[10], v[14]);
  v[11] = V::add(v[11], v[15]);
  v[4] = V::rot7(V::xor_(v[4], v[8]));
  v[5] = V::rot7(V::xor_(v[5], v[9]));
  v[6] = V::rot7(V::xor_(v[6], v[10]));
  v[7] = V::rot7(V::xor_(v[7], v[11]));

  v[0] = V::add(v[0], m[k[8]]);
  v[1] = V::add(v[1], m[k[10]]);
  v[2] = V::add(v[2], m[k[12]]);
  v[3] = V::add(v[3], m[k[14]]);
  v[0] = V::add(v[0], v[5]);
  v[1] = V::add(v[1], v[6]);
  v[2] = V::add(v[2], v[7]);
  v[3] = V::add(v[3], v[4]);
  v[15] = V::rot16(V::xor_(v[15], v[0]));
  v[12] = V::rot16(V::xor_(v[12], v[1]));
  v[13] = V::rot16(V::xor_(v[13], v[2]));
  v[14] = V::rot16(V::xor_(v[14], v[3]));
  v[10] = V::add(v[10], v[15]);
  v[11] = V::add(v[11], v[12]);
  v[8] = V::add(v[8], v[13]);
  v[9] = V::add(v[9], v[14]);
  v[5] = V::rot12(V::xor_(v[5], v[10]));
  v[6] = V::rot12(V::xor_(v[6], v[11]));
  v[7] = V::rot12(V::xor_(v[7], v[8]));
  v[4] = V::rot12(V::xor_(v[4], v[9]));
  v[0] = V::add(v[0], m[k[9]]);
  v[1] = V::add(v[1], m[k[11]]);
  v[2] = V::add(v[2], m[k[13]]);
  v[3] = V::add(v[3], m[k[15]]);
  v[0] = V::add(v[0], v[5]);
  v[1] = V::add(v[1], v[6]);
  v[2] = V::add(v[2], v[7]);
  v[3] = V::add(v[3], v[4]);
  v[15] = V::rot8(V::xor_(v[15], v[0]));
  v[12] = V::rot8(V::xor_(v[12], v[1]));
  v[13] = V::rot8(V::xor_(v[13], v[2]));
  v[14] = V::rot8(V::xor_(v[14], v[3]));
  v[10] = V::add(v[10], v[15]);
  v[11] = V::add(v[11], v[12]);
  v[8] = V::add(v[8], v[13]);
  v[9] = V::add(v[9], v[14]);
  v[5] = V::rot7(V::xor_(v[5], v[10]));
  v[6] = V::rot7(V::xor_(v[6], v[11]));
  v[7] = V::rot7(V::xor_(v[7], v[8]));
  v[4] = V::rot7(V::xor_(v[4], v[9]));
}

// Hashes V::kLanes inputs of `blocks` blocks each (see HashManyFn).
template <class V>
ZOF_B3_INLINE void hash_lanes(const std::uint8_t* const* inputs, std::size_t blocks,
                              const std::uint32_t key[8], std::uint64_t counter,
                              bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                              std::uint8_t flags_end, std::uint8_t* out) {
  using T = typename V::T;
  T h[8];
#pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) h[i] = V::set1(key[i]);
  std::uint32_t lo[V::kLanes];
  std::uint32_t hi[V::kLanes];
#pragma GCC unroll 16
  for (unsigned i = 0; i < V::kLanes; ++i) {
    std::uint64_t c = counter + (increment_counter ? i : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const T counter_lo = V::loadu(lo);
  const T counter_hi = V::loadu(hi);
  const T block_len = V::set1(64);
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    T m[16];
    V::load_message(inputs, b * 64, m);
    T v[16] = {h[0],          h[1],          h[2],          h[3],      h[4],      h[5],
               h[6],          h[7],          V::set1(kIV[0]), V::set1(kIV[1]), V::set1(kIV[2]),
               V::set1(kIV[3]), counter_lo,  counter_hi,    block_len, V::set1(block_flags)};
    lanes_round<V, 0>(v, m);
    lanes_round<V, 1>(v, m);
    lanes_round<V, 2>(v, m);
    lanes_round<V, 3>(v, m);
    lanes_round<V, 4>(v, m);
    lanes_round<V, 5>(v, m);
    lanes_round<V, 6>(v, m);
  #pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) h[i] = V::xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  // Transpose the chaining values back: lane i becomes input i's 32 bytes.
  alignas(64) std::uint32_t words[8][V::kLanes];
#pragma GCC unroll 16
  for (int w = 0; w < 8; ++w) V::storeu(words[w], h[w]);
#pragma GCC unroll 16
  for (unsigned i = 0; i < V::kLanes; ++i) {
    std::uint32_t cv[8];
  #pragma GCC unroll 16
    for (int w = 0; w < 8; ++w) cv[w] = words[w][i];
    __builtin_memcpy(out + 32 * i, cv, 32);  // little-endian, as on every x86
  }
}

// Fewer than V::kLanes inputs in one pass: the spare lanes repeat the last
// input and their results are dropped.
template <class V>
inline void pad_and_hash(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                         const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                         std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                         std::uint8_t* out) {
  const std::uint8_t* padded[V::kLanes];
  for (unsigned i = 0; i < V::kLanes; ++i) padded[i] = inputs[i < num_inputs ? i : num_inputs - 1];
  alignas(64) std::uint8_t cvs[32 * V::kLanes];
  hash_lanes<V>(padded, blocks, key, counter, increment_counter, flags, flags_start, flags_end, cvs);
  __builtin_memcpy(out, cvs, 32 * num_inputs);
}

}  // namespace
}  // namespace zof::blake3::detail
