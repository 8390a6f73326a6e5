/*
 * Runs the cache operations on real temporary folders and checks the data folder rule against real
 * environment variables. make_entry builds directories of a chosen size and age, the code under
 * test runs with its production limits, and names_in shows what survived. The helpers use POSIX
 * calls and the chattr tool, so the tests need a Unix-like system.
 */
#include "app/cache/cache.hpp"
#include "testing/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/cache/app_data.hpp"
#include "app/cache/cache_commands.hpp"
#include "app/cache/in_use.hpp"

namespace zof::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two of these are exactly the eviction threshold, which the boundary cases rely on.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// Undoes any immutable flag a test set before the folder goes.
struct TempDir : testkit::TempDir {
  // A derived destructor runs before its base's, so the flag is gone by the time the base class
  // cleans up.
  ~TempDir() { std::system(("chattr -R -i '" + path().string() + "' >/dev/null 2>&1").c_str()); }
};

// A ticket directory holding one sparse file of `size` bytes (large sizes
// cost no disk), aged by setting its modification time.
void make_entry(const fs::path& dir, std::uint64_t size, std::chrono::seconds age) {
  fs::create_directories(dir);
  int fd = ::open((dir / "data").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  // ASSERT macros need a void function, and a failure leaves only this helper, not the calling
  // test.
  ASSERT_GE(fd, 0);
  // Extending the empty file leaves a hole: file_size reports the full length while hardly any
  // blocks are used.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  // Whole seconds from one base time, so equal ages are exactly equal.
  static const time_t base = ::time(nullptr);
  // The first element is the access time, the second the modification time; only the second
  // matters to dir_age.
  struct timespec times[2] = {{base, 0}, {base - static_cast<time_t>(age.count()), 0}};
  // Has to come after the file is created, because adding a name to the directory sets its
  // modification time to the present.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to compare with fixed lists.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TransferCache, UpkeepTables) {
  struct Entry {
    const char* name;
    std::uint64_t size;
    std::chrono::seconds age;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    // Must be written in sorted order to match names_in.
    std::vector<std::string> survivors;
  };
  // Ages count back from a base time taken once, while the code under test reads the clock later,
  // so real ages come out slightly higher. The cases therefore stay at least a minute away from
  // the one-hour and seven-day limits. In the equal-age case 3 GiB is too much, ticket-a goes
  // first by name and the remaining 1.5 GiB ends the eviction.
  const Case cases[] = {
      {"prune removes the 10-day entry; 2 GiB left is not above the threshold",
       {{"ticket-a", kGiB, 240h}, {"ticket-b", kGiB, 2h}, {"ticket-c", kGiB, 10min}},
       {"ticket-b", "ticket-c"}},
      {"eviction takes the oldest until at most 2 GiB, never the young one",
       {{"ticket-a", 3 * kGiB / 2, 3h}, {"ticket-b", 3 * kGiB / 2, 2h}, {"ticket-c", 3 * kGiB / 2, 10min}},
       {"ticket-c"}},
      {"young entries stay even above the threshold",
       {{"ticket-a", 2 * kGiB, 30min}, {"ticket-b", 2 * kGiB, 59min}},
       {"ticket-a", "ticket-b"}},
      {"exactly 2 GiB is not above the threshold",
       {{"ticket-a", kGiB, 5h}, {"ticket-b", kGiB, 4h}},
       {"ticket-a", "ticket-b"}},
      {"equal ages go by name",
       {{"ticket-b", 3 * kGiB / 2, 5h}, {"ticket-a", 3 * kGiB / 2, 5h}},
       {"ticket-b"}},
      {"just over seven days is pruned, just under is kept",
       {{"ticket-a", 1, 168h + 1min}, {"ticket-b", 1, 168h - 1min}},
       {"ticket-b"}},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so survivors of one never add to the next total.
    TempDir tmp;
    for (const Entry& e : c.entries) make_entry(tmp.path() / e.name, e.size, e.age);
    run_cache_upkeep(tmp.path());
    EXPECT_EQ(names_in(tmp.path()), c.survivors) << c.name;
  }
}

TEST(TransferCache, OnlyRealTicketDirectoriesCount) {
  TempDir tmp;
  fs::path root = tmp.path() / "blobs";
  fs::path outside = tmp.path() / "outside";
  make_entry(root / "ticket-real", 1000, 1min);
  make_entry(root / "other", 50, 300h);
  make_entry(outside / "ticket-target", 70, 300h);
  std::ofstream(root / "ticket-x") << "not a directory";
  fs::create_directory_symlink(outside / "ticket-target", root / "ticket-link");
  // A link inside an entry is not followed when measuring.
  fs::create_directory_symlink(outside, root / "ticket-real" / "link-out");
  make_entry(root / "ticket-old", 10, 300h);

  CacheInfo info = cache_info(root);
  // 1000 from ticket-real plus 10 from ticket-old. The 50 bytes in other, the 70 behind the links
  // and the plain file ticket-x stay out.
  EXPECT_EQ(info.bytes, 1010u);
  EXPECT_EQ(info.caches, 2u);

  // other is just as old as ticket-old but lacks the prefix, and ticket-link has the prefix but is
  // no real directory.
  prune_stale_dirs(root, "ticket-");
  EXPECT_FALSE(fs::exists(root / "ticket-old"));
  EXPECT_TRUE(fs::exists(root / "other"));
  EXPECT_TRUE(fs::is_symlink(root / "ticket-link"));

  ClearResult cleared = clear_cache_entries(root);
  // Only ticket-real is left to clear, since pruning already took ticket-old.
  EXPECT_EQ(cleared.freed_bytes, 1000u);
  EXPECT_EQ(cleared.removed, 1u);
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"other", "ticket-link", "ticket-x"}));
  // The deleted ticket-real held a link to outside, so this file shows that only the link was
  // removed.
  EXPECT_TRUE(fs::exists(outside / "ticket-target" / "data"));
}

// A root that cannot be listed yields no entries, so the figures stay 0, and none of the calls
// creates the folder.
TEST(TransferCache, MissingRootIsAnEmptyCache) {
  TempDir tmp;
  fs::path root = tmp.path() / "none" / "blobs";
  EXPECT_EQ(json::serialize(to_json(cache_info(root))), R"({"bytes":0,"caches":0})");
  EXPECT_EQ(json::serialize(to_json(clear_cache_entries(root))), R"({"freedBytes":0,"removed":0})");
  run_cache_upkeep(root);  // nothing to do, nothing to fail
  EXPECT_FALSE(fs::exists(root));
}

TEST(TransferCache, DirectoriesInUseSurviveUpkeep) {
  TempDir tmp;
  // At 300 hours this one would fall to pruning, while the next two are only old enough for
  // eviction.
  make_entry(tmp.path() / "ticket-downloading", 3 * kGiB, 300h);
  make_entry(tmp.path() / "ticket-previewed", 3 * kGiB, 3h);
  make_entry(tmp.path() / "ticket-idle", 3 * kGiB / 2, 2h);
  {
    DirInUse download(tmp.path() / "ticket-downloading");
    DirInUse preview(tmp.path() / "." / "ticket-previewed/");  // any spelling of the same path
    // Shares one key with the registration above, whose path is spelled differently, so the count
    // there is 2.
    DirInUse nested(tmp.path() / "ticket-previewed");
    run_cache_upkeep(tmp.path());
    // Eviction skipped both: it took the idle one and stopped, still above 2 GiB.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"ticket-downloading", "ticket-previewed"}));
  }
  EXPECT_FALSE(dir_in_use(tmp.path() / "ticket-previewed"));
  // With the registrations gone, pruning removes the 300-hour directory, then eviction takes the
  // other because 3 GiB is above the limit and 3 hours is old enough.
  run_cache_upkeep(tmp.path());
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

// One entry holds a file that cannot be deleted, the other is ordinary. Clearing must report the
// failure, go on, and count only the 20 bytes it really removed.
TEST(TransferCache, UndeletableEntryIsSkippedAndNotCounted) {
  TempDir tmp;
  make_entry(tmp.path() / "ticket-stuck", 100, 300h);
  make_entry(tmp.path() / "ticket-free", 20, 1min);
  // Running as root, permissions do not stop a deletion; the immutable flag does.
  if (std::system(("chattr +i '" + (tmp.path() / "ticket-stuck" / "data").string() + "' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "this file system does not support the immutable flag";
  }
  ::testing::internal::CaptureStderr();
  ClearResult cleared = clear_cache_entries(tmp.path());
  // The failed clear left the directory's time alone, so at 300 hours it is still due and pruning
  // tries it again.
  prune_stale_dirs(tmp.path(), "ticket-");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cleared.removed, 1u);
  EXPECT_EQ(cleared.freed_bytes, 20u);
  EXPECT_TRUE(fs::exists(tmp.path() / "ticket-stuck" / "data"));
  EXPECT_NE(err.find("zof: cache clear of " + (tmp.path() / "ticket-stuck").string() + " failed\n"), std::string::npos)
      << err;
  // This message ends with the system's own error text, so only the part before it is matched.
  EXPECT_NE(err.find("zof: pruning " + (tmp.path() / "ticket-stuck").string() + " failed: "), std::string::npos) << err;
}

TEST(AppData, XdgDataHomeOrHome) {
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    const char* want;  // nullptr: an error
  };
  const Case cases[] = {
      {"/data", "/home/u", "/data/com.tolva.zof"},
      {"relative", "/home/u", "/home/u/.local/share/com.tolva.zof"},
      {"", "/home/u", "/home/u/.local/share/com.tolva.zof"},
      {nullptr, "/home/u", "/home/u/.local/share/com.tolva.zof"},
      {nullptr, nullptr, nullptr},
      {nullptr, "rel", nullptr},
  };
  for (const Case& c : cases) {
    // The final 1 overwrites a value left by the case before.
    c.xdg ? ::setenv("XDG_DATA_HOME", c.xdg, 1) : ::unsetenv("XDG_DATA_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    auto dir = default_app_data_dir();
    if (c.want == nullptr) {
      EXPECT_FALSE(dir.ok());
    } else {
      ASSERT_TRUE(dir.ok()) << dir.error().to_string();
      EXPECT_EQ(dir->string(), c.want);
    }
  }
  // A resolver that fails by itself checks the error prefix without depending on the environment.
  auto failing = []() -> Result<fs::path> { return Error("HOME is not set"); };
  auto info = get_cache_info(failing);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().to_string(), "cannot locate app data: HOME is not set");
}

}  // namespace
}  // namespace zof::app
