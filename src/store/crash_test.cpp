// A receiving process killed with SIGKILL at many different moments: the
// reopened store never claims a chunk group that was not written and
// verified, everything it claims verifies against the root hash, and the
// download resumes to the right bytes.
//
// Kill points come two ways: the store's test hook stops the child at an
// exact ordered step (write, sync, rename, remove), chosen spread over a
// whole run; and plain SIGKILL from the parent after a random delay, which
// can land anywhere, inside system calls too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "store/files.hpp"
#include "store/test_support.hpp"
#include "verified/outboard.hpp"
#include "verified/tree.hpp"

namespace zof::store {
namespace {

using testing::TempDir;
using verified::ChunkRanges;
using verified::kGroupLen;

struct Source {
  Bytes data;
  verified::Outboard outboard;
  std::uint64_t groups;
};

const Source& source() {
  static const Source s = [] {
    Source s;
    s.data = testing::random_bytes(3 * (1 << 20) + 1000, 99);
    s.outboard = verified::compute_outboard(s.data);
    s.groups = verified::group_count(s.data.size());
    return s;
  }();
  return s;
}

// The order a child fetches in: runs of 1 to 12 groups, shuffled.
std::vector<ChunkRanges> plan(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<ChunkRanges> out;
  for (std::uint64_t g = 0; g < source().groups;) {
    const std::uint64_t len = std::min<std::uint64_t>(1 + rng() % 12, source().groups - g);
    out.push_back(ChunkRanges::range(g, g + len));
    g += len;
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// Shared with the child: the groups it started writing, and how many
// ordered steps a whole run takes.
struct Shared {
  volatile std::uint8_t attempted[512];
  volatile std::uint64_t points;
};

StoreOptions child_options(bool durable) {
  StoreOptions o;
  o.durable = durable;
  // Many claims, so that kills land among them (fewer when each costs syncs).
  o.flush_every = (durable ? 32 : 4) * kGroupLen;
  return o;
}

// The child's whole life; its exit code says how far it got.
int child(const std::filesystem::path& root, bool durable, std::uint64_t kill_at, Shared* shared) {
  test_hooks::set_kill_at(kill_at);
  const Source& src = source();
  const Hash root_hash = src.outboard.root;
  auto store = Store::open(root, child_options(durable));
  if (!store.ok()) return 2;
  auto writer = (*store)->begin_write(root_hash);
  if (!writer.ok()) return 3;
  std::mt19937_64 rng(kill_at);
  const auto ranges = plan(7);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    for (const auto& r : ranges[i].ranges()) {
      for (std::uint64_t g = r.start; g < r.end; ++g) shared->attempted[g] = 1;
    }
    auto stream = verified::encode(src.data, src.outboard.data, ranges[i]);
    if (!stream.ok()) return 4;
    verified::Decoder dec(root_hash, ranges[i], writer->known_size());
    for (std::size_t at = 0; at < stream->size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 40000, stream->size() - at);
      if (!writer->feed(dec, ByteSpan(*stream).subspan(at, n)).ok()) return 5;
      at += n;
    }
    if (!dec.finish().ok()) return 6;
    if (i % 3 == 2 && !writer->flush().ok()) return 7;
  }
  shared->points = test_hooks::points_passed();
  return 0;
}

// Checks what the killed child left, then finishes the download from there.
void check_and_resume(const std::filesystem::path& root, const Shared& shared, bool durable) {
  const Source& src = source();
  const Hash h = src.outboard.root;
  auto opened = Store::open(root, child_options(durable));
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto store = *opened;
  const BlobInfo info = store->info(h);

  // What it claims: every group outside the missing set.
  const ChunkRanges claimed = ChunkRanges::range(0, src.groups) - store->missing_ranges(h);
  std::uint64_t claimed_bytes = 0;
  for (std::uint64_t g = 0; g < src.groups; ++g) {
    if (!claimed.contains(g)) continue;
    ASSERT_TRUE(shared.attempted[g]) << "claims group " << g << ", which was never written";
    claimed_bytes += verified::group_len(src.data.size(), g);
  }
  EXPECT_EQ(info.present, claimed_bytes);

  // Every claimed group verifies against the root: a response for exactly
  // those groups, built from the store's files, decodes to the true bytes.
  if (!claimed.is_empty()) {
    const std::string hex = h.to_hex();
    const bool complete = info.state == BlobState::Complete;
    auto data = open_file(root / "blobs" / (hex + (complete ? ".data" : ".pdata")), O_RDONLY);
    auto outboard = open_file(root / "blobs" / (hex + (complete ? ".obao" : ".pobao")), O_RDONLY);
    ASSERT_TRUE(data.ok() && outboard.ok());
    verified::Encoder enc(src.data.size(), claimed, verified::file_reader(data->get()),
                          verified::file_reader(outboard->get()));
    Bytes stream(static_cast<std::size_t>(enc.total_size()));
    auto n = enc.next(stream);
    ASSERT_TRUE(n.ok()) << n.error().to_string();
    verified::Decoder dec(h, claimed);
    std::uint64_t verified_groups = 0;
    auto st = dec.feed(stream, [&](const verified::Item& item) -> Status {
      if (const auto* leaf = std::get_if<verified::LeafItem>(&item)) {
        ++verified_groups;
        if (std::memcmp(leaf->data.data(), src.data.data() + leaf->offset, leaf->data.size()) != 0) {
          return Error("wrong bytes");
        }
      }
      return ok();
    });
    ASSERT_TRUE(st.ok()) << "claimed data does not verify: " << st.error().to_string();
    ASSERT_TRUE(dec.finish().ok());
    EXPECT_EQ(verified_groups, claimed.count_below(src.groups));
  }

  // The download goes on from the state on disk and ends with the right bytes.
  if (info.state != BlobState::Complete) {
    const ChunkRanges missing = store->missing_ranges(h);
    auto writer = store->begin_write(h);
    ASSERT_TRUE(writer.ok());
    auto stream = verified::encode(src.data, src.outboard.data, missing);
    ASSERT_TRUE(stream.ok());
    verified::Decoder dec(h, missing, writer->known_size());
    ASSERT_TRUE(writer->feed(dec, *stream).ok());
    ASSERT_TRUE(dec.finish().ok());
  }
  auto back = store->read_bytes(h, UINT64_MAX);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_TRUE(*back == src.data);
  ASSERT_TRUE(store->shutdown().ok());
}

Shared* map_shared() {
  void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(p, MAP_FAILED);
  return static_cast<Shared*>(p);
}

// Runs one child; kills it after `delay` unless kill_at stops it first.
// True when it died by SIGKILL.
bool run_child(const std::filesystem::path& root, bool durable, std::uint64_t kill_at,
               std::optional<std::chrono::microseconds> delay, Shared* shared) {
  std::memset(const_cast<std::uint8_t*>(shared->attempted), 0, sizeof shared->attempted);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child(root, durable, kill_at, shared));
  if (delay) {
    std::this_thread::sleep_for(*delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed on its own";
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(StoreCrash, KilledWritersNeverClaimUnwrittenData) {
  ASSERT_LE(source().groups, sizeof(Shared::attempted));
  Shared* shared = map_shared();
  std::mt19937_64 rng(2024);
  int kills = 0;
  std::set<std::pair<bool, std::uint64_t>> points;

#ifdef ZOF_TEST_HOOKS
  for (bool durable : {false, true}) {
    // A whole run, counting its ordered steps.
    std::uint64_t total = 0;
    {
      TempDir dir;
      ASSERT_FALSE(run_child(dir / "s", durable, 0, std::nullopt, shared));
      total = shared->points;
      ASSERT_GT(total, 100u);
    }
    // Kill points spread over the run: one random point in each stretch.
    const int count = durable ? 6 : 16;
    for (int i = 0; i < count; ++i) {
      const std::uint64_t lo = 1 + total * static_cast<std::uint64_t>(i) / count;
      const std::uint64_t hi = total * static_cast<std::uint64_t>(i + 1) / count;
      const std::uint64_t at = lo + rng() % (hi - lo + 1);
      SCOPED_TRACE(::testing::Message() << (durable ? "durable" : "plain") << ", killed at step " << at << " of "
                                      << total);
      TempDir dir;
      ASSERT_TRUE(run_child(dir / "s", durable, at, std::nullopt, shared)) << "the child was not killed";
      ++kills;
      points.insert({durable, at});
      check_and_resume(dir / "s", *shared, durable);
    }
  }
  EXPECT_EQ(points.size(), static_cast<std::size_t>(kills));  // each at a different step
#endif

  // Kills from outside at random moments of a run.
  std::chrono::microseconds run_time{0};
  {
    TempDir dir;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(run_child(dir / "s", false, 0, std::nullopt, shared));
    run_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  }
  const int timed = kills >= 20 ? 8 : 24;
  for (int i = 0; i < timed; ++i) {
    const auto delay = std::chrono::microseconds(rng() % std::max<std::int64_t>(1, run_time.count()));
    SCOPED_TRACE(::testing::Message() << "killed after " << delay.count() << " us of about " << run_time.count());
    TempDir dir;
    if (run_child(dir / "s", false, 0, delay, shared)) ++kills;
    check_and_resume(dir / "s", *shared, false);
  }
  EXPECT_GE(kills, 20);
  ::munmap(shared, sizeof(Shared));
}

}  // namespace
}  // namespace zof::store
