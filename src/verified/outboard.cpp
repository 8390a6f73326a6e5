// The hashing engine behind every outboard computation. A blob is cut into
// pieces: aligned subtrees of kPieceGroups groups (the last may be shorter).
// Each piece is hashed on its own (its groups many at a time, then its
// parents level by level, all with the widest kernel); its parents are one
// contiguous run of the outboard. Pieces are hashed in windows spread over
// the threads; the parents above the pieces are joined in order on the
// calling thread.
#include "verified/outboard.hpp"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/diag.hpp"

namespace zof::verified {
namespace {

using blake3::Hash;

constexpr std::uint64_t kPieceGroups = 16;
constexpr std::uint64_t kPieceLen = kPieceGroups * kGroupLen;
// Pieces per thread between two joins; a window is also the progress step.
constexpr std::uint64_t kWindowPiecesPerThread = 64;

// Where parents go: straight into a buffer, through the sink, or nowhere.
struct OutTarget {
  std::uint8_t* buffer = nullptr;
  const OutboardSink* sink = nullptr;

  bool wanted() const { return buffer != nullptr || (sink != nullptr && *sink); }
  Status write(std::uint64_t first, const std::uint8_t* pairs, std::uint64_t count) const {
    if (buffer != nullptr) {
      if (buffer + first * kPairLen != pairs) std::memcpy(buffer + first * kPairLen, pairs, count * kPairLen);
      return ok();
    }
    if (sink != nullptr && *sink) return (*sink)(first, ByteSpan(pairs, count * kPairLen));
    return ok();
  }
};

// Number of the parent over exactly [start, start + count) in a tree of n
// groups (which must have that node).
std::uint64_t node_index(std::uint64_t n, std::uint64_t start, std::uint64_t count) {
  std::uint64_t s = 0, e = n, index = 0;
  while (s != start || e - s != count) {
    const std::uint64_t mid = s + left_groups(e - s);
    if (start >= mid) {
      index += mid - s;
      s = mid;
    } else {
      index += 1;
      e = mid;
    }
  }
  return index;
}

struct Scratch {
  std::vector<Hash> a, b;
  explicit Scratch(std::uint64_t groups) : a(groups), b(groups / 2 + 1) {}
};

// Hashes the subtree over groups [s0, s0 + m) (data: its len bytes) and
// writes its m - 1 parents in pre-order to `parents` when that is not null.
// Returns its chaining value, or the root hash when it is the whole blob and
// `root` is set.
Hash hash_subtree(const std::uint8_t* data, std::uint64_t len, std::uint64_t s0, std::uint64_t m,
                  std::uint8_t* parents, bool root, Scratch& sc) {
  if (m == 1) {
    if (root) return blake3::hash({data, len});
    return blake3::subtree_cv({data, len}, s0 * kChunksPerGroup);
  }
  if (std::has_single_bit(m) && len == m * kGroupLen) {
    // Complete: all group values in wide passes, then one level at a time.
    if (sc.a.size() < m) {
      sc.a.resize(m);
      sc.b.resize(m / 2 + 1);
    }
    Hash* cur = sc.a.data();
    Hash* next = sc.b.data();
    blake3::subtree_cvs({data, len}, s0 * kChunksPerGroup, kGroupLog2Chunks, {cur, m});
    const int levels = std::countr_zero(m);
    for (int k = 1; k <= levels; ++k) {
      const std::uint64_t count = m >> k;
      if (parents != nullptr) {
        // The j-th node of this level starts at group j * 2^k of the
        // subtree and is reached by levels - k turns, popcount(j) of them
        // to the right.
        for (std::uint64_t j = 0; j < count; ++j) {
          const std::uint64_t index = (j << k) + static_cast<std::uint64_t>(levels - k) -
                                      static_cast<std::uint64_t>(std::popcount(j));
          std::memcpy(parents + index * kPairLen, cur + 2 * j, kPairLen);
        }
      }
      if (k == levels && root) return blake3::parent_root(cur[0], cur[1]);
      blake3::parent_cvs({cur, 2 * count}, {next, count});
      std::swap(cur, next);
    }
    return cur[0];
  }
  const std::uint64_t p = left_groups(m);
  const std::uint64_t left_len = p * kGroupLen;
  Hash left = hash_subtree(data, left_len, s0, p, parents ? parents + kPairLen : nullptr, false, sc);
  Hash right = hash_subtree(data + left_len, len - left_len, s0 + p, m - p,
                            parents ? parents + p * kPairLen : nullptr, false, sc);
  if (parents != nullptr) {
    std::memcpy(parents, left.data(), 32);
    std::memcpy(parents + 32, right.data(), 32);
  }
  return root ? blake3::parent_root(left, right) : blake3::parent_cv(left, right);
}

// Joins the pieces' chaining values, in order, into the tree above them.
class TopBuilder {
 public:
  TopBuilder(std::uint64_t n, OutTarget out) : n_(n), out_(out) {}

  Status push(std::uint64_t start, std::uint64_t count, const Hash& cv) {
    stack_.push_back({start, count, cv});
    // Two complete siblings of equal size make their parent.
    while (stack_.size() >= 2 && stack_[stack_.size() - 1].count == stack_[stack_.size() - 2].count) {
      ZOF_CHECK(merge());
    }
    return ok();
  }

  Result<Hash> finish() {
    // What is left is the right edge of the tree, joined right to left.
    while (stack_.size() >= 2) ZOF_CHECK(merge());
    if (!root_) return Error("internal error: the blob's tree did not close");
    return *root_;
  }

 private:
  struct Entry {
    std::uint64_t start, count;
    Hash cv;
  };

  Status merge() {
    const Entry right = stack_.back();
    stack_.pop_back();
    const Entry left = stack_.back();
    stack_.pop_back();
    const std::uint64_t count = left.count + right.count;
    if (out_.wanted()) {
      std::uint8_t pair[kPairLen];
      std::memcpy(pair, left.cv.data(), 32);
      std::memcpy(pair + 32, right.cv.data(), 32);
      ZOF_CHECK(out_.write(node_index(n_, left.start, count), pair, 1));
    }
    if (left.start == 0 && count == n_) {
      root_ = blake3::parent_root(left.cv, right.cv);
      stack_.push_back({0, count, *root_});
    } else {
      stack_.push_back({left.start, count, blake3::parent_cv(left.cv, right.cv)});
    }
    return ok();
  }

  std::uint64_t n_;
  OutTarget out_;
  std::vector<Entry> stack_;
  std::optional<Hash> root_;
};

struct MemorySource {
  static constexpr bool kNeedsBuffer = false;
  ByteSpan data;
  Result<const std::uint8_t*> read(std::uint64_t offset, std::uint64_t, std::uint8_t*) {
    return data.data() + offset;
  }
};

struct FileSource {
  static constexpr bool kNeedsBuffer = true;
  int fd;
  std::uint64_t size;
  Result<const std::uint8_t*> read(std::uint64_t offset, std::uint64_t len, std::uint8_t* buf) {
    std::uint64_t done = 0;
    while (done < len) {
      ssize_t r = pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error(str_cat("cannot read the file at offset ", offset + done, ": ", std::strerror(errno)));
      }
      if (r == 0) {
        return Error(str_cat("the file ended after ", offset + done, " bytes, expected ", size));
      }
      done += static_cast<std::uint64_t>(r);
    }
    return static_cast<const std::uint8_t*>(buf);
  }
};

struct Worker {
  Scratch scratch{kPieceGroups};
  Bytes buffer;
  Bytes parents;
};

template <class Source>
Result<Hash> run(Source& src, std::uint64_t size, const HashOptions& opt, OutTarget out) {
  const std::uint64_t n = group_count(size);
  const std::uint64_t pieces = (n + kPieceGroups - 1) / kPieceGroups;

  if (pieces == 1) {
    Bytes buffer(Source::kNeedsBuffer ? size : 0);
    ZOF_TRY(const std::uint8_t* p, src.read(0, size, buffer.data()));
    if (opt.data) ZOF_CHECK(opt.data(0, {p, size}));
    Bytes parents(out.wanted() && out.buffer == nullptr ? (n - 1) * kPairLen : 0);
    std::uint8_t* dest = out.buffer != nullptr ? out.buffer : parents.data();
    Scratch scratch(n);
    Hash root = hash_subtree(p, size, 0, n, out.wanted() ? dest : nullptr, true, scratch);
    if (out.wanted() && n > 1) ZOF_CHECK(out.write(0, dest, n - 1));
    if (opt.progress && !opt.progress(size)) return Error("hashing cancelled");
    return root;
  }

  unsigned threads = opt.threads == 0 ? blake3::default_threads() : opt.threads;
  threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, pieces));
  std::vector<Worker> workers(threads);
  for (auto& w : workers) {
    if (Source::kNeedsBuffer) w.buffer.resize(kPieceLen);
    if (out.wanted() && out.buffer == nullptr) w.parents.resize((kPieceGroups - 1) * kPairLen);
  }
  TopBuilder top(n, out);
  const std::uint64_t window = threads * kWindowPiecesPerThread;
  std::vector<Hash> cvs(window);

  for (std::uint64_t first = 0; first < pieces; first += window) {
    const std::uint64_t count = std::min(window, pieces - first);
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::optional<Error> error;
    auto fail = [&](Error e) {
      std::lock_guard lock(error_mutex);
      if (!error) error = std::move(e);
      failed = true;
    };
    auto work = [&](Worker& w) {
      for (std::uint64_t i; !failed && (i = next.fetch_add(1)) < count;) {
        const std::uint64_t k = first + i;
        const std::uint64_t s0 = k * kPieceGroups;
        const std::uint64_t m = std::min(kPieceGroups, n - s0);
        const std::uint64_t offset = s0 * kGroupLen;
        const std::uint64_t len = std::min(kPieceLen, size - offset);
        auto data = src.read(offset, len, w.buffer.data());
        if (!data.ok()) return fail(std::move(data).error());
        if (opt.data) {
          if (auto s = opt.data(offset, {*data, len}); !s.ok()) return fail(std::move(s).error());
        }
        std::uint8_t* dest = nullptr;
        std::uint64_t index = 0;
        if (out.wanted() && m > 1) {
          index = node_index(n, s0, m);
          dest = out.buffer != nullptr ? out.buffer + index * kPairLen : w.parents.data();
        }
        cvs[i] = hash_subtree(*data, len, s0, m, dest, false, w.scratch);
        if (dest != nullptr) {
          if (auto s = out.write(index, dest, m - 1); !s.ok()) return fail(std::move(s).error());
        }
      }
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads && t < count; ++t) helpers.emplace_back(work, std::ref(workers[t]));
    work(workers[0]);
    for (auto& t : helpers) t.join();
    if (error) return std::move(*error);

    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t s0 = (first + i) * kPieceGroups;
      ZOF_CHECK(top.push(s0, std::min(kPieceGroups, n - s0), cvs[i]));
    }
    const std::uint64_t done = std::min(size, (first + count) * kPieceLen);
    if (opt.progress && !opt.progress(done)) return Error("hashing cancelled");
  }
  return top.finish();
}

}  // namespace

Outboard compute_outboard(ByteSpan data, unsigned threads) {
  Outboard result;
  result.data.resize(outboard_size(data.size()));
  MemorySource src{data};
  HashOptions opt;
  opt.threads = threads;
  OutTarget out{result.data.empty() ? nullptr : result.data.data(), nullptr};
  // Neither sink nor progress is set, so nothing can fail.
  result.root = *run(src, data.size(), opt, out);
  return result;
}

Result<Hash> hash_blob(ByteSpan data, const HashOptions& options) {
  MemorySource src{data};
  return run(src, data.size(), options, OutTarget{nullptr, &options.outboard});
}

Result<Hash> hash_file(int fd, std::uint64_t size, const HashOptions& options) {
  FileSource src{fd, size};
  return run(src, size, options, OutTarget{nullptr, &options.outboard});
}

// --- OutboardHasher ----------------------------------------------------------

struct OutboardHasher::State {
  std::uint64_t size;
  std::uint64_t n;
  OutboardSink sink;
  Scratch scratch{kPieceGroups};
  Bytes buffer;
  Bytes parents;
  std::uint64_t buffered = 0;
  std::uint64_t consumed = 0;
  std::uint64_t pieces_done = 0;
  std::optional<TopBuilder> top;
  std::optional<Error> failed;

  OutTarget out() const { return OutTarget{nullptr, &sink}; }

  Status piece(const std::uint8_t* data, std::uint64_t len) {
    const std::uint64_t s0 = pieces_done * kPieceGroups;
    const std::uint64_t m = std::min(kPieceGroups, n - s0);
    const bool want = out().wanted() && m > 1;
    Hash cv = hash_subtree(data, len, s0, m, want ? parents.data() : nullptr, false, scratch);
    if (want) ZOF_CHECK(out().write(node_index(n, s0, m), parents.data(), m - 1));
    ++pieces_done;
    return top->push(s0, m, cv);
  }
};

OutboardHasher::OutboardHasher(std::uint64_t size, OutboardSink sink) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.size = size;
  s.n = group_count(size);
  s.sink = std::move(sink);
  s.buffer.resize(std::min(size, kPieceLen));
  s.parents.resize(std::min(s.n, kPieceGroups) * kPairLen);
  s.top.emplace(s.n, s.out());
}

OutboardHasher::~OutboardHasher() = default;
OutboardHasher::OutboardHasher(OutboardHasher&&) noexcept = default;
OutboardHasher& OutboardHasher::operator=(OutboardHasher&&) noexcept = default;

Status OutboardHasher::update(ByteSpan data) {
  State& s = *state_;
  if (s.failed) return *s.failed;
  if (data.size() > s.size - s.consumed) {
    s.failed = Error(str_cat("more data than the declared size of ", s.size, " bytes"));
    return *s.failed;
  }
  while (!data.empty()) {
    const std::uint64_t start = s.pieces_done * kPieceLen;
    const std::uint64_t piece_len = std::min(kPieceLen, s.size - start);
    // The last piece waits for finalize(): it may be the whole blob, whose
    // top node is the root.
    const bool last = start + piece_len == s.size;
    if (!last && s.buffered == 0 && data.size() >= piece_len) {
      if (auto st = s.piece(data.data(), piece_len); !st.ok()) return *(s.failed = std::move(st).error());
      data = data.subspan(piece_len);
      s.consumed += piece_len;
      continue;
    }
    const std::uint64_t take = std::min<std::uint64_t>(piece_len - s.buffered, data.size());
    std::memcpy(s.buffer.data() + s.buffered, data.data(), take);
    s.buffered += take;
    s.consumed += take;
    data = data.subspan(take);
    if (s.buffered == piece_len && !last) {
      if (auto st = s.piece(s.buffer.data(), piece_len); !st.ok()) return *(s.failed = std::move(st).error());
      s.buffered = 0;
    }
  }
  return ok();
}

Result<Hash> OutboardHasher::finalize() {
  State& s = *state_;
  if (s.failed) return *s.failed;
  if (s.consumed != s.size) {
    return Error(str_cat("expected ", s.size, " bytes, got ", s.consumed));
  }
  if (s.pieces_done == 0) {
    // One piece: its top node is the root.
    const bool want = s.out().wanted() && s.n > 1;
    Hash root = hash_subtree(s.buffer.data(), s.buffered, 0, s.n, want ? s.parents.data() : nullptr,
                             true, s.scratch);
    if (want) ZOF_CHECK(s.out().write(0, s.parents.data(), s.n - 1));
    return root;
  }
  ZOF_CHECK(s.piece(s.buffer.data(), s.buffered));
  return s.top->finish();
}

}  // namespace zof::verified
