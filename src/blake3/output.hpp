// Internal to the blake3 library: the chunk state machine and the pending
// last compression of a node, from which either its chaining value or (for
// the root) any number of output bytes follow.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "blake3/blake3.hpp"
#include "blake3/kernel.hpp"

namespace zof::blake3::detail {

inline void words_to_bytes(const std::uint32_t words[8], std::uint8_t out[32]) {
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(words[i]);
    out[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(words[i] >> 24);
  }
}

inline std::array<std::uint32_t, 8> bytes_to_words(const std::uint8_t in[32]) {
  std::array<std::uint32_t, 8> w;
  for (int i = 0; i < 8; ++i) {
    w[i] = static_cast<std::uint32_t>(in[4 * i]) | static_cast<std::uint32_t>(in[4 * i + 1]) << 8 |
           static_cast<std::uint32_t>(in[4 * i + 2]) << 16 |
           static_cast<std::uint32_t>(in[4 * i + 3]) << 24;
  }
  return w;
}

inline std::array<std::uint32_t, 8> iv_words() {
  std::array<std::uint32_t, 8> w;
  std::memcpy(w.data(), kIV, sizeof kIV);
  return w;
}

struct Output {
  std::array<std::uint32_t, 8> cv;
  std::array<std::uint8_t, 64> block;
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;

  std::array<std::uint32_t, 8> chaining_value() const {
    auto out = cv;
    compress_in_place(out.data(), block.data(), block_len, counter, flags);
    return out;
  }
  Hash chaining_hash() const {
    Hash h;
    words_to_bytes(chaining_value().data(), h.data());
    return h;
  }
  Hash root_hash() const {
    auto out = cv;
    compress_in_place(out.data(), block.data(), block_len, 0, flags | kRoot);
    Hash h;
    words_to_bytes(out.data(), h.data());
    return h;
  }
  // Output stream bytes [seek, seek + len).
  void root_bytes(std::uint8_t* out, std::size_t len, std::uint64_t seek) const {
    std::uint64_t block_index = seek / 64;
    std::size_t skip = static_cast<std::size_t>(seek % 64);
    while (len > 0) {
      std::uint8_t buf[64];
      compress_xof(cv.data(), block.data(), block_len, block_index, flags | kRoot, buf);
      std::size_t take = std::min<std::size_t>(64 - skip, len);
      std::memcpy(out, buf + skip, take);
      out += take;
      len -= take;
      skip = 0;
      ++block_index;
    }
  }
};

inline Output parent_output(const std::uint8_t left[32], const std::uint8_t right[32]) {
  Output o{iv_words(), {}, 64, 0, kParent};
  std::memcpy(o.block.data(), left, 32);
  std::memcpy(o.block.data() + 32, right, 32);
  return o;
}

inline void chunk_reset(ChunkState& c, std::uint64_t chunk_counter) {
  c.cv = iv_words();
  c.chunk_counter = chunk_counter;
  c.block.fill(0);
  c.block_len = 0;
  c.blocks_compressed = 0;
}

inline std::size_t chunk_len(const ChunkState& c) {
  return std::size_t{64} * c.blocks_compressed + c.block_len;
}

inline std::uint8_t chunk_start_flag(const ChunkState& c) {
  return c.blocks_compressed == 0 ? kChunkStart : 0;
}

// Adds up to the rest of the chunk; a full block is compressed only when more
// input follows it, so the last block stays for output().
inline void chunk_update(ChunkState& c, const std::uint8_t* in, std::size_t len) {
  while (len > 0) {
    if (c.block_len == 64) {
      compress_in_place(c.cv.data(), c.block.data(), 64, c.chunk_counter, chunk_start_flag(c));
      ++c.blocks_compressed;
      c.block.fill(0);
      c.block_len = 0;
    }
    std::size_t take = std::min<std::size_t>(64 - c.block_len, len);
    std::memcpy(c.block.data() + c.block_len, in, take);
    c.block_len = static_cast<std::uint8_t>(c.block_len + take);
    in += take;
    len -= take;
  }
}

inline Output chunk_output(const ChunkState& c) {
  return Output{c.cv, c.block, c.block_len, c.chunk_counter,
                static_cast<std::uint8_t>(chunk_start_flag(c) | kChunkEnd)};
}

// The two children's chaining values of a complete subtree of 2^k >= 2 whole
// chunks (tree.cpp).
void subtree_children(ByteSpan data, std::uint64_t first_chunk, Hash& left, Hash& right);

// The node of a single chunk of up to 1024 bytes.
inline Output chunk_node(const std::uint8_t* data, std::size_t len, std::uint64_t chunk_counter) {
  ChunkState c;
  chunk_reset(c, chunk_counter);
  chunk_update(c, data, len);
  return chunk_output(c);
}

}  // namespace zof::blake3::detail
