// BLAKE3 (unkeyed hash mode): an incremental hasher with extendable output,
// one-shot and multi-threaded hashing, and the tree primitives that verified
// streaming builds on (chaining values of chunk-aligned subtrees, parent
// nodes, root finalisation). The compression kernels (portable, SSE4.1, AVX2,
// AVX-512) are chosen at run time from the CPU's features.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace zof::blake3 {

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;
inline constexpr std::size_t kOutLen = 32;

// A 32-byte BLAKE3 output: a root hash or a chaining value. An aggregate like
// std::array: `Hash h{}` is all zeros, `Hash h;` is left unset (scratch arrays
// of them cost nothing to create).
struct Hash {
  Bytes32 bytes;

  friend bool operator==(const Hash&, const Hash&) = default;
  friend auto operator<=>(const Hash&, const Hash&) = default;

  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return kOutLen; }
  ByteSpan span() const { return bytes; }
  std::string to_hex() const { return zof::to_hex(bytes); }
  static Result<Hash> from_hex(std::string_view text);
};
static_assert(sizeof(Hash) == kOutLen, "arrays of Hash are read as packed parent blocks");

namespace detail {
// The state of the chunk being hashed; plain data so that Hasher copies cheaply.
struct ChunkState {
  std::array<std::uint32_t, 8> cv{};
  std::uint64_t chunk_counter = 0;
  std::array<std::uint8_t, kBlockLen> block{};
  std::uint8_t block_len = 0;
  std::uint8_t blocks_compressed = 0;
};
}  // namespace detail

// Incremental hashing. Large updates take the wide path (many chunks per
// kernel call), so feeding big buffers is as fast as the one-shot hash.
class Hasher {
 public:
  Hasher();

  Hasher& update(ByteSpan data);
  Hash finalize() const;
  // Extendable output: fills `out` with the output stream starting at byte
  // `seek`. The first 32 bytes at seek 0 are finalize().
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;
  void reset();
  std::uint64_t count() const;  // bytes hashed so far

 private:
  void push_cv(const std::array<std::uint32_t, 8>& cv, std::uint64_t chunk_counter);
  void merge_stack(std::uint64_t total_chunks);

  detail::ChunkState chunk_;
  std::uint8_t stack_len_ = 0;
  // One entry per level of a 2^64-byte input.
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
};

Hash hash(ByteSpan data);

// One per core (hardware_concurrency), at least 1.
unsigned default_threads();
// Splits the input into subtrees hashed on `threads` threads (0: default_threads())
// and joins them. Small inputs are hashed on the calling thread.
Hash hash_parallel(ByteSpan data, unsigned threads = 0);

// --- Tree primitives -------------------------------------------------------
// A subtree is a run of whole chunks starting at chunk index `first_chunk`
// that is a node of the input's tree: first_chunk is a multiple of the
// power of two at or above its chunk count, and only the input's last chunk
// may be short. Its chaining value is the non-root value a parent combines;
// an input that is one subtree as a whole has a root instead (hash()).

// Chaining value of one subtree (data must not be empty).
Hash subtree_cv(ByteSpan data, std::uint64_t first_chunk);
// Chaining values of out.size() consecutive complete subtrees of
// 2^log2_chunks full chunks each, the first at first_chunk; data holds
// exactly those chunks. Hashes many subtrees per kernel call.
void subtree_cvs(ByteSpan data, std::uint64_t first_chunk, unsigned log2_chunks,
                 std::span<Hash> out);
// Chaining values of whole chunks at any addresses: chunk i (1024 bytes at
// chunks[i]) is chunk number first_chunk + i of the input.
void chunk_cvs(std::span<const std::uint8_t* const> chunks, std::uint64_t first_chunk,
               std::span<Hash> out);
// The same as subtree_cvs for complete subtrees that need not be adjacent: subtree i is
// subtrees[i] (2^log2_chunks full chunks, log2_chunks <= 8) starting at chunk
// first_chunks[i].
void subtree_cvs_at(std::span<const ByteSpan> subtrees, std::span<const std::uint64_t> first_chunks,
                    unsigned log2_chunks, std::span<Hash> out);
// Chaining value of a parent node from its two children.
Hash parent_cv(const Hash& left, const Hash& right);
// Root hash of an input whose top node is this parent.
Hash parent_root(const Hash& left, const Hash& right);
// out[i] = parent_cv(pairs[2i], pairs[2i+1]) for every i, many per kernel call.
// `pairs` may not overlap `out`.
void parent_cvs(std::span<const Hash> pairs, std::span<Hash> out);

// Name of the compression kernel in use ("avx512", "avx2", "sse41", "portable").
std::string_view kernel_name();

}  // namespace zof::blake3

template <>
struct std::hash<zof::blake3::Hash> {
  std::size_t operator()(const zof::blake3::Hash& h) const noexcept {
    std::size_t v = 0;
    for (std::size_t i = 0; i < sizeof v; ++i) v = v << 8 | h.bytes[i];
    return v;
  }
};
