// Eight inputs at once in 256-bit vectors (AVX2). Compiled with -mavx2; only
// called when the CPU and the operating system support it.
#include <immintrin.h>

#include "blake3/simd_lanes.hpp"

namespace zof::blake3::detail {
namespace {

struct Avx2 {
  using T = __m256i;
  static constexpr unsigned kLanes = 8;

  static ZOF_B3_INLINE T add(T a, T b) { return _mm256_add_epi32(a, b); }
  static ZOF_B3_INLINE T xor_(T a, T b) { return _mm256_xor_si256(a, b); }
  static ZOF_B3_INLINE T set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static ZOF_B3_INLINE T loadu(const void* p) { return _mm256_loadu_si256(static_cast<const T*>(p)); }
  static ZOF_B3_INLINE void storeu(void* p, T x) { _mm256_storeu_si256(static_cast<T*>(p), x); }
  static ZOF_B3_INLINE T rot16(T x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2,
                                                  13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static ZOF_B3_INLINE T rot12(T x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
  }
  static ZOF_B3_INLINE T rot8(T x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1,
                                                  12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static ZOF_B3_INLINE T rot7(T x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
  }

  // m[w] lane i = word w of input i's block at `offset`: an 8x8 transpose of
  // each half block.
  static ZOF_B3_INLINE void load_message(const std::uint8_t* const* in, std::size_t offset, T m[16]) {
#pragma GCC unroll 16
    for (int half = 0; half < 2; ++half) {
      T a[8];
  #pragma GCC unroll 16
      for (int i = 0; i < 8; ++i) {
        a[i] = loadu(in[i] + offset + 32 * half);
        if (half == 0) _mm_prefetch(reinterpret_cast<const char*>(in[i] + offset + 256), _MM_HINT_T0);
      }
      T t[8];
  #pragma GCC unroll 16
      for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_epi32(a[2 * i], a[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_epi32(a[2 * i], a[2 * i + 1]);
      }
      // u[j] (inputs 0-3) and u[4 + j] (inputs 4-7) hold words j and 4 + j.
      T u[8];
  #pragma GCC unroll 16
      for (int g = 0; g < 2; ++g) {
        u[4 * g + 0] = _mm256_unpacklo_epi64(t[4 * g + 0], t[4 * g + 2]);
        u[4 * g + 1] = _mm256_unpackhi_epi64(t[4 * g + 0], t[4 * g + 2]);
        u[4 * g + 2] = _mm256_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
        u[4 * g + 3] = _mm256_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
      }
      T* w = m + 8 * half;
  #pragma GCC unroll 16
      for (int j = 0; j < 4; ++j) {
        w[j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x20);
        w[4 + j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x31);
      }
    }
  }
};

}  // namespace

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out) {
  while (num_inputs >= Avx2::kLanes) {
    hash_lanes<Avx2>(inputs, blocks, key, counter, increment_counter, flags, flags_start,
                    flags_end, out);
    inputs += Avx2::kLanes;
    num_inputs -= Avx2::kLanes;
    out += 32 * Avx2::kLanes;
    if (increment_counter) counter += Avx2::kLanes;
  }
  if (num_inputs >= 2) {
    // One pass with the last input repeated in the spare lanes: measured
    // cheaper than narrower kernels, which pay more per lane.
    pad_and_hash<Avx2>(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                     flags_start, flags_end, out);
  } else {
    hash_many_portable(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                       flags_start, flags_end, out);
  }
}

}  // namespace zof::blake3::detail
