/*
 * Checks that the one-shot, sink-based, incremental and file forms of outboard hashing give the
 * same root and parents. The expected values start from a reference tree and a plain BLAKE3 hash;
 * once compute_outboard has been compared with those, the later tests use its result as their own
 * reference. Collector gathers the runs a sink receives into a full outboard, and TempFile
 * supplies a descriptor for the file form. Failure paths covered are wrong sizes, a failing sink
 * and cancellation.
 */
#include "verified/outboard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "verified/test_support.hpp"

namespace zof::verified {
namespace {

using testing::random_bytes;
using testing::reference_outboard;

// Around group and piece boundaries (a piece is 16 groups) and a few sizes
// with many pieces and a short tail.
const std::uint64_t kSizes[] = {0,
                                1,
                                kGroupLen - 1,
                                kGroupLen,
                                kGroupLen + 1,
                                2 * kGroupLen,
                                3 * kGroupLen + 5,
                                16 * kGroupLen,
                                16 * kGroupLen + 1,
                                17 * kGroupLen,
                                32 * kGroupLen,
                                33 * kGroupLen - 1,
                                100 * kGroupLen + 3,
                                (1 << 20) + 12345,
                                5 * (1 << 20) + 1};

// Collects sink output into an outboard buffer, checking that runs never
// overlap or repeat.
struct Collector {
  // Must stay declared before seen: members are initialised in declaration order, and the
  // constructor sizes seen from outboard.size().
  Bytes outboard;
  std::vector<bool> seen;
  std::mutex mutex;
  explicit Collector(std::uint64_t size) : outboard(outboard_size(size)), seen(outboard.size() / kPairLen) {}
  // The returned sink holds a pointer to this Collector, which must therefore outlive the hashing
  // that uses it.
  OutboardSink sink() {
    return [this](std::uint64_t first, ByteSpan pairs) -> Status {
      // With several threads runs can arrive at the same time. Their bytes are disjoint, but
      // neighbouring vector<bool> flags share storage, so marking them needs the lock.
      std::lock_guard lock(mutex);
      EXPECT_EQ(pairs.size() % kPairLen, 0u);
      const std::uint64_t count = pairs.size() / kPairLen;
      EXPECT_LE(first + count, seen.size());
      // EXPECT failures do not stop the function, so the bound is tested again here and before the
      // copy; a run past the end is reported without writing outside the buffers.
      for (std::uint64_t i = first; i < first + count && i < seen.size(); ++i) {
        EXPECT_FALSE(seen[i]) << "parent " << i << " written twice";
        seen[i] = true;
      }
      if (count > 0 && first + count <= seen.size()) {
        std::memcpy(outboard.data() + first * kPairLen, pairs.data(), pairs.size());
      }
      return ok();
    };
  }
  // True for an empty outboard too, so blobs of zero or one group pass without the sink being
  // called.
  bool complete() const {
    return std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
  }
};

TEST(Outboard, MatchesThePlainTreeAndBlake3) {
  for (std::uint64_t size : kSizes) {
    SCOPED_TRACE(size);
    const Bytes data = random_bytes(size, size + 9);
    blake3::Hash ref_root;
    const Bytes ref = reference_outboard(data, &ref_root);
    // Ties the reference tree to the ordinary BLAKE3 hash, so the comparisons below do not rest on
    // the reference helper alone.
    EXPECT_EQ(ref_root, blake3::hash(data));
    for (unsigned threads : {1U, 2U, 3U, 0U}) {
      const Outboard ob = compute_outboard(data, threads);
      EXPECT_EQ(ob.root, ref_root) << threads << " threads";
      EXPECT_EQ(ob.data.size(), outboard_size(size));
      EXPECT_TRUE(ob.data == ref) << threads << " threads";
    }
  }
}

TEST(Outboard, SinksAndIncrementalHashingAgree) {
  // The fixed seed gives the same piece lengths on every run, so a failure can be repeated.
  std::mt19937_64 rng(6);
  for (std::uint64_t size : kSizes) {
    SCOPED_TRACE(size);
    const Bytes data = random_bytes(size, size + 9);
    const Outboard expected = compute_outboard(data);

    Collector collected(size);
    HashOptions opt;
    opt.threads = 2;
    opt.outboard = collected.sink();
    auto root = hash_blob(data, opt);
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(*root, expected.root);
    EXPECT_TRUE(collected.complete());
    EXPECT_TRUE(collected.outboard == expected.data);

    HashOptions hash_only;
    EXPECT_EQ(*hash_blob(data, hash_only), expected.root);

    // The limits give pieces well under a group, pieces that can span several groups (70000 bytes
    // is over four of 16 KiB), and pieces up to 4 MiB, still less than the largest blob.
    for (std::size_t max_piece : {std::size_t{1000}, std::size_t{70000}, std::size_t{1} << 22}) {
      Collector inc(size);
      OutboardHasher hasher(size, inc.sink());
      for (std::size_t pos = 0; pos < size;) {
        // The modulus allows a length of 0, so empty updates can occur too; min keeps the last
        // piece inside the blob. For size 0 the loop is skipped and finalize must work without any
        // update.
        const std::size_t piece = std::min<std::size_t>(rng() % (max_piece + 1), size - pos);
        ASSERT_TRUE(hasher.update(ByteSpan(data).subspan(pos, piece)).ok());
        pos += piece;
      }
      auto inc_root = hasher.finalize();
      ASSERT_TRUE(inc_root.ok()) << inc_root.error().to_string();
      EXPECT_EQ(*inc_root, expected.root) << "pieces up to " << max_piece;
      EXPECT_TRUE(inc.complete());
      EXPECT_TRUE(inc.outboard == expected.data) << "pieces up to " << max_piece;
    }
  }
}

TEST(Outboard, IncrementalHasherHoldsToTheDeclaredSize) {
  const Bytes data = random_bytes(3 * kGroupLen, 1);
  {
    OutboardHasher h(data.size());
    ASSERT_TRUE(h.update(data).ok());
    EXPECT_FALSE(h.update(as_bytes("x")).ok());
    EXPECT_FALSE(h.finalize().ok());  // stays failed
  }
  {
    OutboardHasher h(data.size());
    ASSERT_TRUE(h.update(ByteSpan(data).first(data.size() - 1)).ok());
    EXPECT_FALSE(h.finalize().ok());
  }
  {
    OutboardHasher h(data.size(), [](std::uint64_t, ByteSpan) -> Status { return Error("disk full"); });
    Status s = h.update(data);
    // The sink's error may surface from update or only from finalize; either is accepted, as long
    // as the message comes through unchanged.
    Result<blake3::Hash> r = s.ok() ? h.finalize() : Result<blake3::Hash>(s.error());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "disk full");
  }
}

class TempFile {
 public:
  explicit TempFile(ByteSpan data) {
    // mkstemp replaces the X characters in place, so the name must be a writable array and is
    // copied to path_ only afterwards.
    char name[] = "/tmp/zof-outboard-test-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    // The write leaves the file position at the end. hash_file still works, repeatedly on the same
    // descriptor, because it uses positioned reads from offset 0.
    EXPECT_EQ(write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  ~TempFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

TEST(Outboard, HashesFilesWithCopyProgressAndCancel) {
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{5000}, 20 * kGroupLen + 1,
                             std::uint64_t{9 << 20} + 77}) {
    SCOPED_TRACE(size);
    const Bytes data = random_bytes(size, size);
    const Outboard expected = compute_outboard(data);
    TempFile file(data);
    for (unsigned threads : {1U, 2U}) {
      Collector collected(size);
      Bytes copy(size);
      std::uint64_t copied = 0, last_progress = 0;
      int progress_calls = 0;
      std::mutex mutex;
      HashOptions opt;
      opt.threads = threads;
      opt.outboard = collected.sink();
      opt.data = [&](std::uint64_t offset, ByteSpan bytes) -> Status {
        std::lock_guard lock(mutex);
        // For the empty blob both pointers may be null, which memcpy does not permit even for zero
        // bytes.
        if (!bytes.empty()) std::memcpy(copy.data() + offset, bytes.data(), bytes.size());
        copied += bytes.size();
        return ok();
      };
      // Needs no lock, unlike the data sink, because progress is called only on the calling
      // thread.
      opt.progress = [&](std::uint64_t done) {
        EXPECT_GE(done, last_progress);
        last_progress = done;
        ++progress_calls;
        return true;
      };
      auto root = hash_file(file.fd(), size, opt);
      ASSERT_TRUE(root.ok()) << root.error().to_string();
      EXPECT_EQ(*root, expected.root);
      EXPECT_TRUE(collected.outboard == expected.data);
      // The byte total catches a range delivered twice, which comparing the copy alone would miss.
      EXPECT_EQ(copied, size);
      EXPECT_TRUE(copy == data);
      EXPECT_GE(progress_calls, 1);
      EXPECT_EQ(last_progress, size);
    }
    // A file shorter than the size it is hashed as.
    EXPECT_FALSE(hash_file(file.fd(), size + 1, HashOptions{}).ok());
  }
  // Cancelling through the progress callback.
  const Bytes big = random_bytes(40 << 20, 3);
  TempFile file(big);
  HashOptions opt;
  opt.progress = [](std::uint64_t) { return false; };
  // The callback refuses at its first call, so hashing must end with the cancellation error
  // instead of a root.
  auto cancelled = hash_file(file.fd(), big.size(), opt);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "hashing cancelled");
}

}  // namespace
}  // namespace zof::verified
