// Multi-threaded hashing of one large buffer: the input is cut into aligned
// subtrees of kPieceChunks chunks, hashed on several threads, and their
// chaining values are joined into the tree on the calling thread.
#include <algorithm>
#include <atomic>
#include <bit>
#include <thread>
#include <vector>

#include "blake3/blake3.hpp"
#include "blake3/output.hpp"

namespace zof::blake3 {
namespace {

constexpr std::uint64_t kPieceChunks = 1024;  // 1 MiB
constexpr std::size_t kPieceLen = kPieceChunks * kChunkLen;

// Joins the pieces [first, first + count) into their subtree (count >= 1).
// Pieces are aligned powers of two, so the tree over pieces is the input's
// tree above them: a node of more than one piece splits at the largest power
// of two of pieces below its count.
detail::Output join(const std::vector<Hash>& cvs, std::size_t first, std::size_t count) {
  const std::size_t left = std::bit_floor(count - 1);
  Hash l = left == 1 ? cvs[first] : join(cvs, first, left).chaining_hash();
  Hash r = count - left == 1 ? cvs[first + left] : join(cvs, first + left, count - left).chaining_hash();
  return detail::parent_output(l.data(), r.data());
}

}  // namespace

unsigned default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1U, 64U);
}

Hash hash_parallel(ByteSpan data, unsigned threads) {
  if (threads == 0) threads = default_threads();
  const std::size_t pieces = (data.size() + kPieceLen - 1) / kPieceLen;
  if (threads <= 1 || pieces < 2) return hash(data);
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, pieces));

  std::vector<Hash> cvs(pieces);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
      const std::size_t off = k * kPieceLen;
      const std::size_t len = std::min(kPieceLen, data.size() - off);
      cvs[k] = subtree_cv(data.subspan(off, len), k * kPieceChunks);
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
  return join(cvs, 0, pieces).root_hash();
}

}  // namespace zof::blake3
