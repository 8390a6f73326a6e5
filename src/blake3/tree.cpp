// Tree primitives: chaining values of subtrees and parents, computed with the
// widest kernel (many chunks, or many parents, per pass).
#include <bit>
#include <cassert>
#include <cstring>

#include "blake3/blake3.hpp"
#include "blake3/dispatch.hpp"
#include "blake3/output.hpp"

namespace zof::blake3 {
namespace {

using detail::kernel;

// Chunks hashed per batch: bounds the scratch space on the stack while
// keeping every kernel pass full.
constexpr std::size_t kBatchChunks = 256;

void parents_wide(const Hash* pairs, std::size_t count, Hash* out) {
  const std::uint8_t* inputs[kBatchChunks];
  const auto& k = kernel();
  while (count > 0) {
    std::size_t n = std::min(count, kBatchChunks);
    for (std::size_t i = 0; i < n; ++i) inputs[i] = pairs[2 * i].data();
    k.hash_many(inputs, n, 1, detail::kIV, 0, false, detail::kParent, 0, 0, out->data());
    pairs += 2 * n;
    out += n;
    count -= n;
  }
}

// Reduces `count` sibling chaining values level by level, an odd last one
// carried up unchanged: this builds exactly BLAKE3's left-balanced tree over
// them. `scratch` holds at least count / 2 values. Returns the top value.
Hash reduce_levels(Hash* cvs, std::size_t count, Hash* scratch) {
  Hash* cur = cvs;
  Hash* next = scratch;
  while (count > 1) {
    std::size_t pairs = count / 2;
    parents_wide(cur, pairs, next);
    if (count % 2 == 1) next[pairs] = cur[count - 1];
    count = pairs + count % 2;
    std::swap(cur, next);
  }
  return cur[0];
}

// Chaining values of `count` whole chunks (count <= kBatchChunks).
void chunk_cvs(const std::uint8_t* data, std::size_t count, std::uint64_t first_chunk, Hash* out) {
  const std::uint8_t* inputs[kBatchChunks];
  for (std::size_t i = 0; i < count; ++i) inputs[i] = data + i * kChunkLen;
  kernel().hash_many(inputs, count, kChunkLen / kBlockLen, detail::kIV, first_chunk, true, 0,
                     detail::kChunkStart, detail::kChunkEnd, out->data());
}

}  // namespace

Result<Hash> Hash::from_hex(std::string_view text) {
  ZOF_TRY(Bytes32 b, bytes32_from_hex(text));
  return Hash{b};
}

void detail::subtree_children(ByteSpan data, std::uint64_t first_chunk, Hash& left, Hash& right) {
  const std::size_t chunks = data.size() / kChunkLen;
  assert(chunks >= 2 && std::has_single_bit(chunks) && data.size() % kChunkLen == 0);
  if (chunks > kBatchChunks) {
    const std::size_t half = data.size() / 2;
    left = subtree_cv(data.first(half), first_chunk);
    right = subtree_cv(data.subspan(half), first_chunk + chunks / 2);
    return;
  }
  Hash cvs[kBatchChunks];
  Hash scratch[kBatchChunks / 2];
  chunk_cvs(data.data(), chunks, first_chunk, cvs);
  Hash* cur = cvs;
  Hash* next = scratch;
  for (std::size_t count = chunks; count > 2; count /= 2) {
    parents_wide(cur, count / 2, next);
    std::swap(cur, next);
  }
  left = cur[0];
  right = cur[1];
}

Hash subtree_cv(ByteSpan data, std::uint64_t first_chunk) {
  const std::size_t len = data.size();
  if (len <= kChunkLen) return detail::chunk_node(data.data(), len, first_chunk).chaining_hash();
  const std::size_t chunks = (len + kChunkLen - 1) / kChunkLen;
  if (chunks <= kBatchChunks) {
    Hash cvs[kBatchChunks];
    Hash scratch[kBatchChunks / 2 + 1];
    const std::size_t full = len / kChunkLen;
    chunk_cvs(data.data(), full, first_chunk, cvs);
    if (full < chunks) {
      cvs[full] = detail::chunk_node(data.data() + full * kChunkLen, len - full * kChunkLen,
                                     first_chunk + full)
                      .chaining_hash();
    }
    return reduce_levels(cvs, chunks, scratch);
  }
  // Left: the largest power of two number of chunks that leaves input for
  // the right.
  const std::size_t left_chunks = std::bit_floor(chunks - 1);
  const std::size_t left_len = left_chunks * kChunkLen;
  Hash left = subtree_cv(data.first(left_len), first_chunk);
  Hash right = subtree_cv(data.subspan(left_len), first_chunk + left_chunks);
  return parent_cv(left, right);
}

void subtree_cvs(ByteSpan data, std::uint64_t first_chunk, unsigned log2_chunks,
                 std::span<Hash> out) {
  const std::size_t per = std::size_t{1} << log2_chunks;
  assert(data.size() == out.size() * per * kChunkLen);
  if (per > kBatchChunks) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = subtree_cv(data.subspan(i * per * kChunkLen, per * kChunkLen), first_chunk + i * per);
    }
    return;
  }
  const std::size_t per_batch = kBatchChunks / per;
  Hash cvs[kBatchChunks];
  Hash scratch[kBatchChunks / 2];
  const std::uint8_t* p = data.data();
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(per_batch, out.size() - done);
    const std::size_t chunks = n * per;
    chunk_cvs(p, chunks, first_chunk, cvs);
    // Every level pairs siblings inside one subtree: the subtrees are
    // complete and aligned, so no pair crosses from one into the next.
    Hash* cur = cvs;
    Hash* next = scratch;
    for (std::size_t count = chunks; count > n; count /= 2) {
      parents_wide(cur, count / 2, next);
      std::swap(cur, next);
    }
    std::memcpy(out.data() + done, cur, n * sizeof(Hash));
    done += n;
    p += chunks * kChunkLen;
    first_chunk += chunks;
  }
}

void subtree_cvs_at(std::span<const ByteSpan> subtrees, std::span<const std::uint64_t> first_chunks,
                    unsigned log2_chunks, std::span<Hash> out) {
  const std::size_t per = std::size_t{1} << log2_chunks;
  assert(per <= kBatchChunks && subtrees.size() == out.size() && first_chunks.size() == out.size());
  const std::size_t per_batch = kBatchChunks / per;
  Hash cvs[kBatchChunks];
  Hash scratch[kBatchChunks / 2];
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(per_batch, out.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      assert(subtrees[done + i].size() == per * kChunkLen);
      chunk_cvs(subtrees[done + i].data(), per, first_chunks[done + i], cvs + i * per);
    }
    // As in subtree_cvs: each subtree fills an aligned block of the array,
    // so every level pairs siblings only.
    Hash* cur = cvs;
    Hash* next = scratch;
    for (std::size_t count = n * per; count > n; count /= 2) {
      parents_wide(cur, count / 2, next);
      std::swap(cur, next);
    }
    std::memcpy(out.data() + done, cur, n * sizeof(Hash));
    done += n;
  }
}

void chunk_cvs(std::span<const std::uint8_t* const> chunks, std::uint64_t first_chunk,
               std::span<Hash> out) {
  assert(chunks.size() == out.size());
  kernel().hash_many(chunks.data(), chunks.size(), kChunkLen / kBlockLen, detail::kIV, first_chunk, true,
                     0, detail::kChunkStart, detail::kChunkEnd, out.data()->data());
}

Hash parent_cv(const Hash& left, const Hash& right) {
  return detail::parent_output(left.data(), right.data()).chaining_hash();
}

Hash parent_root(const Hash& left, const Hash& right) {
  return detail::parent_output(left.data(), right.data()).root_hash();
}

void parent_cvs(std::span<const Hash> pairs, std::span<Hash> out) {
  assert(pairs.size() == 2 * out.size());
  parents_wide(pairs.data(), out.size(), out.data());
}

}  // namespace zof::blake3
