#include <bit>

#include "blake3/blake3.hpp"
#include "blake3/output.hpp"

namespace zof::blake3 {

Hasher::Hasher() { reset(); }

void Hasher::reset() {
  detail::chunk_reset(chunk_, 0);
  stack_len_ = 0;
}

std::uint64_t Hasher::count() const {
  return chunk_.chunk_counter * kChunkLen + detail::chunk_len(chunk_);
}

// Merges completed subtrees until the stack holds one entry per 1 bit of
// total_chunks. Merging lazily (only once more input is known to follow)
// keeps the right-most nodes unmerged for finalize(), which must mark the
// root.
void Hasher::merge_stack(std::uint64_t total_chunks) {
  const auto keep = static_cast<std::size_t>(std::popcount(total_chunks));
  while (stack_len_ > keep) {
    std::uint8_t left[32], right[32];
    detail::words_to_bytes(stack_[stack_len_ - 2].data(), left);
    detail::words_to_bytes(stack_[stack_len_ - 1].data(), right);
    stack_[stack_len_ - 2] = detail::parent_output(left, right).chaining_value();
    --stack_len_;
  }
}

void Hasher::push_cv(const std::array<std::uint32_t, 8>& cv, std::uint64_t chunk_counter) {
  merge_stack(chunk_counter);
  stack_[stack_len_++] = cv;
}

Hasher& Hasher::update(ByteSpan data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  if (n == 0) return *this;
  if (detail::chunk_len(chunk_) > 0) {
    std::size_t take = std::min(kChunkLen - detail::chunk_len(chunk_), n);
    detail::chunk_update(chunk_, p, take);
    p += take;
    n -= take;
    if (n == 0) return *this;
    // The chunk is full and more input follows: it is not the root.
    push_cv(detail::chunk_output(chunk_).chaining_value(), chunk_.chunk_counter);
    detail::chunk_reset(chunk_, chunk_.chunk_counter + 1);
  }
  // At a chunk boundary: hash whole subtrees as long as input remains after
  // them, so the last chunk always ends up in chunk_.
  while (n > kChunkLen) {
    const std::uint64_t counter = chunk_.chunk_counter;
    std::uint64_t subtree_chunks = std::bit_floor((n - 1) / kChunkLen);
    // A subtree must start at a multiple of its own size.
    while ((counter & (subtree_chunks - 1)) != 0) subtree_chunks /= 2;
    const std::size_t len = static_cast<std::size_t>(subtree_chunks) * kChunkLen;
    Hash cv = subtree_cv({p, len}, counter);
    push_cv(detail::bytes_to_words(cv.data()), counter);
    detail::chunk_reset(chunk_, counter + subtree_chunks);
    p += len;
    n -= len;
  }
  detail::chunk_update(chunk_, p, n);
  merge_stack(chunk_.chunk_counter);
  return *this;
}

namespace {

detail::Output final_output(const detail::ChunkState& chunk,
                            const std::array<std::array<std::uint32_t, 8>, 54>& stack,
                            std::size_t stack_len) {
  detail::Output out = detail::chunk_output(chunk);
  for (std::size_t i = stack_len; i-- > 0;) {
    std::uint8_t left[32], right[32];
    detail::words_to_bytes(stack[i].data(), left);
    detail::words_to_bytes(out.chaining_value().data(), right);
    out = detail::parent_output(left, right);
  }
  return out;
}

}  // namespace

Hash Hasher::finalize() const { return final_output(chunk_, stack_, stack_len_).root_hash(); }

void Hasher::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const {
  final_output(chunk_, stack_, stack_len_).root_bytes(out.data(), out.size(), seek);
}

Hash hash(ByteSpan data) { return Hasher().update(data).finalize(); }

}  // namespace zof::blake3
