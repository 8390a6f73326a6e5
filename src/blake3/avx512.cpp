// Sixteen inputs at once in 512-bit vectors (AVX-512F): one 16 KiB chunk
// group per pass. Compiled with -mavx512f; only called when the CPU and the
// operating system support it.
#include <immintrin.h>

#include "blake3/simd_lanes.hpp"

namespace zof::blake3::detail {
namespace {

constexpr int kPrefetch = 256;  // bytes ahead, four blocks

struct Avx512 {
  using T = __m512i;
  static constexpr unsigned kLanes = 16;

  static ZOF_B3_INLINE T add(T a, T b) { return _mm512_add_epi32(a, b); }
  static ZOF_B3_INLINE T xor_(T a, T b) { return _mm512_xor_si512(a, b); }
  static ZOF_B3_INLINE T set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static ZOF_B3_INLINE T loadu(const void* p) { return _mm512_loadu_si512(p); }
  static ZOF_B3_INLINE void storeu(void* p, T x) { _mm512_storeu_si512(p, x); }
  static ZOF_B3_INLINE T rot16(T x) { return _mm512_ror_epi32(x, 16); }
  static ZOF_B3_INLINE T rot12(T x) { return _mm512_ror_epi32(x, 12); }
  static ZOF_B3_INLINE T rot8(T x) { return _mm512_ror_epi32(x, 8); }
  static ZOF_B3_INLINE T rot7(T x) { return _mm512_ror_epi32(x, 7); }

  // m[w] lane i = word w of input i's block at `offset`: a 16x16 transpose.
  // Sixteen streams 1 KiB apart are too many for the hardware prefetcher
  // (hashing from memory ran 15-30 % faster with this, and no longer
  // slowed down on input that is not 64-byte aligned).
  static ZOF_B3_INLINE void load_message(const std::uint8_t* const* in, std::size_t offset, T m[16]) {
    T r[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      r[i] = loadu(in[i] + offset);
      _mm_prefetch(reinterpret_cast<const char*>(in[i] + offset + kPrefetch), _MM_HINT_T0);
    }
    // Within each 128-bit lane L (words 4L..4L+3): pair up inputs...
    T t[16];
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) {
      t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
      t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    // ...then u[4q + j], lane L = word 4L + j of inputs 4q..4q+3.
    T u[16];
#pragma GCC unroll 16
    for (int q = 0; q < 4; ++q) {
      u[4 * q + 0] = _mm512_unpacklo_epi64(t[4 * q + 0], t[4 * q + 2]);
      u[4 * q + 1] = _mm512_unpackhi_epi64(t[4 * q + 0], t[4 * q + 2]);
      u[4 * q + 2] = _mm512_unpacklo_epi64(t[4 * q + 1], t[4 * q + 3]);
      u[4 * q + 3] = _mm512_unpackhi_epi64(t[4 * q + 1], t[4 * q + 3]);
    }
    // Finally a 4x4 transpose of 128-bit lanes across the four input quads.
#pragma GCC unroll 16
    for (int j = 0; j < 4; ++j) {
      T x0 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44);
      T x1 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xEE);
      T y0 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44);
      T y1 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xEE);
      m[0 + j] = _mm512_shuffle_i32x4(x0, y0, 0x88);
      m[4 + j] = _mm512_shuffle_i32x4(x0, y0, 0xDD);
      m[8 + j] = _mm512_shuffle_i32x4(x1, y1, 0x88);
      m[12 + j] = _mm512_shuffle_i32x4(x1, y1, 0xDD);
    }
  }
};

}  // namespace

void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t num_inputs,
                      std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                      bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                      std::uint8_t flags_end, std::uint8_t* out) {
  while (num_inputs >= Avx512::kLanes) {
    hash_lanes<Avx512>(inputs, blocks, key, counter, increment_counter, flags, flags_start,
                    flags_end, out);
    inputs += Avx512::kLanes;
    num_inputs -= Avx512::kLanes;
    out += 32 * Avx512::kLanes;
    if (increment_counter) counter += Avx512::kLanes;
  }
  if (num_inputs >= 2) {
    // One pass with the last input repeated in the spare lanes: measured
    // cheaper than narrower kernels, which pay more per lane.
    pad_and_hash<Avx512>(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                     flags_start, flags_end, out);
  } else {
    hash_many_portable(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                       flags_start, flags_end, out);
  }
}

}  // namespace zof::blake3::detail
