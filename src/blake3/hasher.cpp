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
  // At a chunk boundary: hash the largest aligned subtrees that fit. A
  // subtree that may turn out to be the root is pushed as its two children,
  // so finalize() can still mark the node above them as the root.
  while (n > kChunkLen) {
    const std::uint64_t counter = chunk_.chunk_counter;
    std::uint64_t subtree_chunks = std::bit_floor(n) / kChunkLen;
    // A subtree must start at a multiple of its own size.
    while ((counter & (subtree_chunks - 1)) != 0) subtree_chunks /= 2;
    const std::size_t len = static_cast<std::size_t>(subtree_chunks) * kChunkLen;
    if (subtree_chunks == 1) {
      // More input follows (n > one chunk), so this chunk is not the root.
      push_cv(detail::chunk_node(p, kChunkLen, counter).chaining_value(), counter);
    } else {
      Hash left, right;
      detail::subtree_children({p, len}, counter, left, right);
      push_cv(detail::bytes_to_words(left.data()), counter);
      push_cv(detail::bytes_to_words(right.data()), counter + subtree_chunks / 2);
    }
    detail::chunk_reset(chunk_, counter + subtree_chunks);
    p += len;
    n -= len;
  }
  if (n > 0) {
    detail::chunk_update(chunk_, p, n);
    merge_stack(chunk_.chunk_counter);
  }
  return *this;
}

namespace {

detail::Output final_output(const detail::ChunkState& chunk,
                            const std::array<std::array<std::uint32_t, 8>, 54>& stack,
                            std::size_t stack_len) {
  auto bytes = [](const std::array<std::uint32_t, 8>& words) {
    std::array<std::uint8_t, 32> b;
    detail::words_to_bytes(words.data(), b.data());
    return b;
  };
  detail::Output out;
  std::size_t remaining = stack_len;
  if (detail::chunk_len(chunk) > 0 || stack_len == 0) {
    out = detail::chunk_output(chunk);
  } else {
    // The input ended on a subtree pushed as its two children: their parent
    // is the last node.
    out = detail::parent_output(bytes(stack[stack_len - 2]).data(), bytes(stack[stack_len - 1]).data());
    remaining = stack_len - 2;
  }
  while (remaining-- > 0) {
    out = detail::parent_output(bytes(stack[remaining]).data(), bytes(out.chaining_value()).data());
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
