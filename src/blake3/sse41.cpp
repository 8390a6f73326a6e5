// Four inputs at once in 128-bit vectors (SSE4.1). Compiled with -msse4.1;
// only called when the CPU has it.
#include <immintrin.h>

#include "blake3/simd_lanes.hpp"

namespace zof::blake3::detail {
namespace {

// The traits type that hash_lanes is instantiated with: each vector holds one 32-bit word from
// each of four inputs.
struct Sse41 {
  using T = __m128i;
  static constexpr unsigned kLanes = 4;

  static ZOF_B3_INLINE T add(T a, T b) { return _mm_add_epi32(a, b); }
  static ZOF_B3_INLINE T xor_(T a, T b) { return _mm_xor_si128(a, b); }
  static ZOF_B3_INLINE T set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  static ZOF_B3_INLINE T loadu(const void* p) { return _mm_loadu_si128(static_cast<const T*>(p)); }
  static ZOF_B3_INLINE void storeu(void* p, T x) { _mm_storeu_si128(static_cast<T*>(p), x); }
  // Rotating by 16 moves whole bytes, so one shuffle does the work of two shifts and an or:
  // 0x11223344 becomes 0x33441122.
  static ZOF_B3_INLINE T rot16(T x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static ZOF_B3_INLINE T rot12(T x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  // Each word's lowest byte moves to the top: 0x11223344 becomes 0x44112233.
  static ZOF_B3_INLINE T rot8(T x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static ZOF_B3_INLINE T rot7(T x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

  // m[w] lane i = word w of input i's block at `offset`.
  static ZOF_B3_INLINE void load_message(const std::uint8_t* const* in, std::size_t offset, T m[16]) {
#pragma GCC unroll 16
    // Each turn takes 16 bytes from every input and transposes them as a 4x4 matrix of words,
    // giving m[4q] to m[4q + 3].
    for (int q = 0; q < 4; ++q) {
      if (q == 0) {
        // Fetches four blocks ahead, once per block. Near the end of an input the address lies
        // past its data, which a prefetch tolerates because it is only a hint and does not fault.
        for (int i = 0; i < 4; ++i) _mm_prefetch(reinterpret_cast<const char*>(in[i] + offset + 256), _MM_HINT_T0);
      }
      T a = loadu(in[0] + offset + 16 * q);
      T b = loadu(in[1] + offset + 16 * q);
      T c = loadu(in[2] + offset + 16 * q);
      T d = loadu(in[3] + offset + 16 * q);
      // ab01 holds a0 b0 a1 b1 and cd01 holds c0 d0 c1 d1, so joining their low halves gives a0 b0
      // c0 d0, the first word of all four inputs.
      T ab01 = _mm_unpacklo_epi32(a, b);
      T ab23 = _mm_unpackhi_epi32(a, b);
      T cd01 = _mm_unpacklo_epi32(c, d);
      T cd23 = _mm_unpackhi_epi32(c, d);
      m[4 * q + 0] = _mm_unpacklo_epi64(ab01, cd01);
      m[4 * q + 1] = _mm_unpackhi_epi64(ab01, cd01);
      m[4 * q + 2] = _mm_unpacklo_epi64(ab23, cd23);
      m[4 * q + 3] = _mm_unpackhi_epi64(ab23, cd23);
    }
  }
};

}  // namespace

void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out) {
  // Eleven inputs take two full passes and leave three for the padded one; nine leave a single
  // input for the portable code.
  while (num_inputs >= Sse41::kLanes) {
    hash_lanes<Sse41>(inputs, blocks, key, counter, increment_counter, flags, flags_start,
                    flags_end, out);
    inputs += Sse41::kLanes;
    num_inputs -= Sse41::kLanes;
    out += 32 * Sse41::kLanes;
    // hash_lanes adds only the lane number to the counter, so the next group must start four
    // higher.
    if (increment_counter) counter += Sse41::kLanes;
  }
  if (num_inputs >= 2) {
    // One pass with the last input repeated in the spare lanes: measured
    // cheaper than narrower kernels, which pay more per lane.
    pad_and_hash<Sse41>(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                     flags_start, flags_end, out);
  } else {
    // Reached with one input or none. With none the portable loop writes nothing, whereas
    // pad_and_hash would index inputs[num_inputs - 1].
    hash_many_portable(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                       flags_start, flags_end, out);
  }
}

}  // namespace zof::blake3::detail
