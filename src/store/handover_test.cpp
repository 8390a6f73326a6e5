// The handover of a blob's data file to its export (handover.cpp): the
// exported file is the store's own, the store keeps a reference to it that
// counts only while the file is unchanged, and no crash, failure or garbage
// collection ever leaves the store holding, or removing, the user's file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "store/files.hpp"
#include "store/test_support.hpp"
#include "verified/tree.hpp"

namespace zof::store {
namespace {

namespace fs = std::filesystem;
using testing::random_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using verified::ChunkRanges;

// Usable in helpers that return a value, where a fatal assertion does not compile. A failed stat
// is recorded as a non-fatal failure and the zeroed struct comes back, so a caller goes on
// comparing zeros.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// File time stamps come from a coarse clock: a change right after the
// handover could carry the very ctime recorded for it. This waits until a
// new file gets a later one (a clock tick, a few milliseconds).
void wait_for_a_later_ctime(const fs::path& p) {
  const struct stat then = stat_of(p);
  // The probe sits beside the file, so that both time stamps come from the same file system. It is
  // removed in each round, because only a newly made file is sure to get a fresh stamp.
  const fs::path scratch = p.parent_path() / "ctime-probe";
  // 2000 rounds with a sleep of 1 ms each give the clock at least two seconds before the wait
  // counts as failed.
  for (int i = 0; i < 2000; ++i) {
    testing::write_file(scratch, {});
    const struct stat now = stat_of(scratch);
    fs::remove(scratch);
    if (now.st_ctim.tv_sec != then.st_ctim.tv_sec || now.st_ctim.tv_nsec != then.st_ctim.tv_nsec) return;
    ::usleep(1000);
  }
  ADD_FAILURE() << "the file system's clock did not move";
}

// The tests look for the store's files by names spelled out here. If the store's naming changes,
// these two helpers must follow, or the checks that a file is gone would pass without testing
// anything.
fs::path data_file(const Store& s, const Hash& h) { return s.root() / "blobs" / (h.to_hex() + ".data"); }
fs::path ref_file(const Store& s, const Hash& h) { return s.root() / "blobs" / (h.to_hex() + ".ref"); }

// A store in dir/store holding `data` complete in its own data file, as a
// finished download leaves it.
struct Received {
  explicit Received(const TempDir& dir, std::uint64_t size = 300000, std::uint64_t seed = 1) {
    data = random_bytes(size, seed);
    store = *Store::open(dir / "store");
    // The tag is local to the constructor, so nothing protects the blob from then on. The garbage
    // collection test needs that: it expects this blob to be collected.
    auto tag = store->add_bytes(data);
    EXPECT_TRUE(tag.ok()) << tag.error().to_string();
    hash = tag->hash();
    save = dir / "save";
    fs::create_directories(save / "staging");
  }

  // export_blob_linked into the staging folder, then the move to `name`.
  Result<ExportedAs> export_to(const std::string& name) {
    const fs::path staged = save / "staging" / name;
    ZOF_TRY(ExportedAs how, store->export_blob_linked(hash, staged));
    // A rename keeps the inode and its link count, so a file that was linked into staging is still
    // the store's data file under its final name, with two links, as take_over requires.
    fs::rename(staged, save / name);
    return how;
  }
  // For tests that only compare the outcome. After an error it returns Copy, so a test that
  // expects Link stops there as well, and one that expects Copy is still marked as failed.
  ExportedAs exported(const std::string& name) {
    auto how = export_to(name);
    if (!how.ok()) {
      ADD_FAILURE() << how.error().to_string();
      return ExportedAs::Copy;
    }
    return *how;
  }

  Bytes data;
  std::shared_ptr<Store> store;
  Hash hash;
  fs::path save;
};

TEST(Handover, TheExportedFileIsTheStoresAndTheReferenceSurvivesReopening) {
  TempDir dir;
  fs::path user;
  Hash hash;
  Bytes data;
  {
    Received r(dir);
    std::uint64_t reported = 0;
    const fs::path staged = r.save / "staging" / "file-1";
    // On the link path no bytes are copied and the callback runs once, with the whole size: 300000
    // here.
    auto how = r.store->export_blob_linked(r.hash, staged, [&](std::uint64_t n) { reported = n; });
    ASSERT_TRUE(how.ok()) << how.error().to_string();
    EXPECT_EQ(*how, ExportedAs::Link);
    EXPECT_EQ(reported, r.data.size());
    EXPECT_EQ(stat_of(staged).st_ino, stat_of(data_file(*r.store, r.hash)).st_ino);
    user = r.save / "report.bin";
    fs::rename(staged, user);

    auto adopted = r.store->adopt_export(r.hash, user);
    ASSERT_TRUE(adopted.ok()) << adopted.error().to_string();
    EXPECT_EQ(read_file(user), r.data);
    // The count was two after the export. It is one again because take_over removed the store's
    // name and left the user's.
    EXPECT_EQ(stat_of(user).st_nlink, 1u);
    EXPECT_FALSE(fs::exists(data_file(*r.store, r.hash)));
    EXPECT_TRUE(fs::exists(ref_file(*r.store, r.hash)));
    const BlobInfo info = r.store->info(r.hash);
    EXPECT_EQ(info.state, BlobState::Complete);
    EXPECT_TRUE(info.reference);
    hash = r.hash;
    data = r.data;
    // The store is closed before it is opened again below, so what the second one knows of the
    // blob comes from the files on disk.
    ASSERT_TRUE(r.store->shutdown().ok());
  }
  auto reopened = Store::open(dir / "store");
  ASSERT_TRUE(reopened.ok()) << reopened.error().to_string();
  auto s = *reopened;
  const BlobInfo info = s->info(hash);
  EXPECT_EQ(info.state, BlobState::Complete);
  EXPECT_TRUE(info.reference);
  EXPECT_EQ(s->presence(hash), data.size());
  EXPECT_TRUE(s->missing_ranges(hash).is_empty());
  auto bytes = s->read_bytes(hash, data.size());
  ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
  EXPECT_EQ(*bytes, data);
  // A reference is the user's file: exporting it again gives a copy.
  auto again = s->export_blob_linked(hash, dir / "save" / "second.bin");
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  // The blob now carries a reference, so export_blob_linked skips link_data and goes straight to
  // export_blob. The checks below confirm it: a different inode, and still one link on the user's
  // file.
  EXPECT_EQ(*again, ExportedAs::Copy);
  EXPECT_EQ(read_file(dir / "save" / "second.bin"), data);
  EXPECT_NE(stat_of(dir / "save" / "second.bin").st_ino, stat_of(user).st_ino);
  EXPECT_EQ(stat_of(user).st_nlink, 1u);
}

TEST(Handover, TheExportedFileHasTheModeACopyWouldHave) {
  // The expected modes are 0644, 0664 and 0600. The mask 002 is the telling one: a data file made
  // as 0644 lacks the group's write bit, so link_data has to add it with fchmod.
  for (mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // The umask belongs to the whole process. It is set before the store exists, so that the data
    // file, the probe and the copy are all created under it.
    const mode_t old = ::umask(mask);
    TempDir dir;
    Received r(dir);
    EXPECT_EQ(r.exported("f.bin"), ExportedAs::Link);
    ASSERT_TRUE(r.store->export_blob(r.hash, r.save / "copy.bin").ok());
    ::umask(old);
    EXPECT_EQ(stat_of(r.save / "f.bin").st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(stat_of(r.save / "f.bin").st_mode & 07777, stat_of(r.save / "copy.bin").st_mode & 07777);
  }
}

TEST(Handover, AChangedMovedOrDeletedFileCountsAsMissingAndIsFetchedAgain) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> change;  // nullptr: left alone
  } cases[] = {
      {"unchanged", nullptr},
      {"new content and mtime",
       [](const fs::path& p) {
         write_file(p, random_bytes(300000, 9));
         // Moves the mtime by an hour, so that the change shows even if the write fell within the
         // same clock tick. The size cannot show it, as the new content is 300000 bytes too.
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::hours(1));
       }},
      {"same size, mtime put back",
       [](const fs::path& p) {
         // With size and mtime the same as before, only the ctime can give this change away, so it
         // must differ from the one recorded at the handover.
         wait_for_a_later_ctime(p);
         const auto mtime = fs::last_write_time(p);
         Bytes other = read_file(p);
         // One flipped bit is enough to make the content wrong while the length stays the same.
         other[1000] ^= 1;
         write_file(p, other);
         // Putting the mtime back is itself a change to the inode and sets its ctime to the
         // present, which this call cannot undo.
         fs::last_write_time(p, mtime);
       }},
      {"appended to", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"moved", [](const fs::path& p) { fs::rename(p, p.parent_path() / "elsewhere.bin"); }},
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Received r(dir);
    ASSERT_EQ(r.exported("f.bin"), ExportedAs::Link);
    const fs::path user = r.save / "f.bin";
    ASSERT_TRUE(r.store->adopt_export(r.hash, user).ok());
    if (!c.change) {
      // The control case: removing the store's link changes the ctime, and the reference is valid
      // here only because take_over records the identity after that step.
      EXPECT_EQ(r.store->info(r.hash).state, BlobState::Complete);
      EXPECT_EQ(r.store->presence(r.hash), r.data.size());
      EXPECT_TRUE(r.store->missing_ranges(r.hash).is_empty());
      EXPECT_TRUE(r.store->encode(r.hash, ChunkRanges::all()).ok());
      continue;
    }
    c.change(user);
    // Taken after the change, to compare with at the end. For the moved and deleted cases there is
    // no file under this name, so the comparison is skipped.
    const Bytes users_bytes = fs::exists(user) ? read_file(user) : Bytes{};

    const BlobInfo info = r.store->info(r.hash);
    EXPECT_EQ(info.state, BlobState::Missing);
    // The blob is missing but still counts as a reference: noticing the change does not discard
    // the record. It goes when the content is received again, as checked below.
    EXPECT_TRUE(info.reference);
    EXPECT_EQ(r.store->presence(r.hash), 0u);
    EXPECT_EQ(r.store->missing_ranges(r.hash), ChunkRanges::all());
    EXPECT_TRUE(r.store->servable_ranges(r.hash).is_empty());
    EXPECT_FALSE(r.store->encode(r.hash, ChunkRanges::all()).ok());

    // Received anew from a sender: the stale reference goes, the user's
    // file (whatever it is now) stays as the user left it.
    auto sender = *Store::open(dir / "sender");
    // A blob is named by its content, so adding the same bytes gives the sender a blob with the
    // same hash to send from.
    ASSERT_TRUE(sender->add_bytes(r.data).ok());
    auto fetched = testing::transfer(*sender, *r.store, r.hash, ChunkRanges::all());
    ASSERT_TRUE(fetched.ok()) << fetched.error().to_string();
    const BlobInfo after = r.store->info(r.hash);
    EXPECT_EQ(after.state, BlobState::Complete);
    EXPECT_FALSE(after.reference);
    EXPECT_FALSE(fs::exists(ref_file(*r.store, r.hash)));
    // The received bytes land in a data file of the store's own and are not written through the
    // old reference path, which may now hold the user's edits.
    EXPECT_EQ(read_file(data_file(*r.store, r.hash)), r.data);
    if (fs::exists(user)) {
      EXPECT_EQ(read_file(user), users_bytes);
    }
  }
}

// Compares the device number, the same field link_data checks before it tries a link.
bool same_file_system(const fs::path& a, const fs::path& b) { return stat_of(a).st_dev == stat_of(b).st_dev; }

TEST(Handover, ASaveFolderOnAnotherFileSystemGetsACopy) {
  TempDir dir;
  const fs::path shm = "/dev/shm";
  std::error_code ec;
  if (!fs::is_directory(shm, ec) || ::access(shm.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no writable /dev/shm to put the save folder on another file system";
  }
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path save = shm / ("zof-handover-" + std::to_string(::getpid()));
  fs::create_directories(save);
  struct Cleanup {
    fs::path p;
    // A destructor, so the folder outside the TempDir also goes when a skip or a failed assertion
    // leaves the test early. The error code overload keeps remove_all from throwing here.
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{save};
  Received r(dir);
  // The temporary folder may itself be on the same file system as /dev/shm. A link would then be
  // right, and the test would have nothing to show.
  if (same_file_system(r.store->root(), save)) {
    GTEST_SKIP() << r.store->root() << " and " << save << " are one file system here";
  }
  auto how = r.store->export_blob_linked(r.hash, save / "f.bin");
  ASSERT_TRUE(how.ok()) << how.error().to_string();
  EXPECT_EQ(*how, ExportedAs::Copy);
  EXPECT_EQ(read_file(save / "f.bin"), r.data);
  EXPECT_EQ(stat_of(save / "f.bin").st_nlink, 1u);
  EXPECT_EQ(stat_of(data_file(*r.store, r.hash)).st_nlink, 1u);
  EXPECT_FALSE(r.store->info(r.hash).reference);
}

TEST(Handover, OnlyACompleteBlobInTheStoresOwnFileIsLinked) {
  TempDir dir;
  Received r(dir);
  // A partial blob: refused, nothing created.
  auto sender = *Store::open(dir / "sender");
  const Bytes big = random_bytes(200000, 5);
  auto big_tag = sender->add_bytes(big);
  ASSERT_TRUE(big_tag.ok());
  // The first few chunks are far from 200000 bytes, so the blob stays partial.
  ASSERT_TRUE(testing::transfer(*sender, *r.store, big_tag->hash(), ChunkRanges::range(0, 3)).ok());
  ASSERT_EQ(r.store->info(big_tag->hash()).state, BlobState::Partial);
  EXPECT_FALSE(r.store->export_blob_linked(big_tag->hash(), r.save / "partial.bin").ok());
  EXPECT_FALSE(fs::exists(r.save / "partial.bin"));

  // A reference import: the shared file is copied, never linked.
  const fs::path shared = dir / "shared.bin";
  write_file(shared, random_bytes(50000, 6));
  auto ref_tag = r.store->import_file(shared, ImportMode::Reference);
  ASSERT_TRUE(ref_tag.ok());
  auto how = r.store->export_blob_linked(ref_tag->hash(), r.save / "ref.bin");
  ASSERT_TRUE(how.ok()) << how.error().to_string();
  EXPECT_EQ(*how, ExportedAs::Copy);
  EXPECT_EQ(stat_of(shared).st_nlink, 1u);

  // A blob linked already and not handed over: its second export is a copy,
  // so two of the user's files never share an inode.
  ASSERT_EQ(r.exported("one.bin"), ExportedAs::Link);
  // The first export left the data file with two links. link_data sees a count other than one and
  // declines, which leads to a copy.
  ASSERT_EQ(r.exported("two.bin"), ExportedAs::Copy);
  EXPECT_NE(stat_of(r.save / "one.bin").st_ino, stat_of(r.save / "two.bin").st_ino);
  // The copy has an inode of its own, so the data file still has exactly the two links that the
  // handover asks for.
  ASSERT_TRUE(r.store->adopt_export(r.hash, r.save / "one.bin").ok());
  EXPECT_EQ(stat_of(r.save / "one.bin").st_nlink, 1u);
  EXPECT_EQ(read_file(r.save / "two.bin"), r.data);

  // Never replaces anything.
  const Bytes mine = {'m', 'i', 'n', 'e'};
  write_file(r.save / "staging" / "taken", mine);
  TempDir other_dir;
  // The first store's blob is a reference by now and would go straight to the copy. A second store
  // with a blob in its own data file is needed to try the link path on a taken name.
  Received other(other_dir, 1000, 7);
  auto taken = other.store->export_blob_linked(other.hash, r.save / "staging" / "taken");
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().to_string().find("already exists"), std::string::npos) << taken.error().to_string();
  EXPECT_EQ(read_file(r.save / "staging" / "taken"), mine);
}

TEST(Handover, AFailedHandoverDropsTheBlobAndKeepsTheFile) {
  const struct {
    const char* what;
    std::function<fs::path(Received&)> place;  // the path handed to adopt_export
  } cases[] = {
      {"a copy, not the store's file",
       [](Received& r) {
         // The bytes are right but the inode is not, so take_over stops at the comparison of
         // device and inode, before it removes anything.
         EXPECT_TRUE(r.store->export_blob(r.hash, r.save / "f.bin").ok());
         return r.save / "f.bin";
       }},
      {"a third name for the file",
       [](Received& r) {
         EXPECT_EQ(r.exported("f.bin"), ExportedAs::Link);
         // Staging name moved to f.bin, the store's name and also.bin make three links, where
         // take_over accepts only two.
         fs::create_hard_link(r.save / "f.bin", r.save / "also.bin");
         return r.save / "f.bin";
       }},
      {"nothing there",
       [](Received& r) {
         EXPECT_EQ(r.exported("f.bin"), ExportedAs::Link);
         // Opening the path fails at once. The real export, f.bin, still shares the store's inode,
         // which is why the blob is dropped here too.
         return r.save / "missing.bin";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Received r(dir);
    const fs::path target = c.place(r);
    auto adopted = r.store->adopt_export(r.hash, target);
    EXPECT_FALSE(adopted.ok());
    EXPECT_EQ(r.store->info(r.hash).state, BlobState::Missing);
    EXPECT_FALSE(fs::exists(data_file(*r.store, r.hash)));
    EXPECT_FALSE(fs::exists(ref_file(*r.store, r.hash)));
    // adopt_export removes names under the store's folder only, so f.bin keeps its content in all
    // three cases, including the one where another path was handed over.
    EXPECT_EQ(read_file(r.save / "f.bin"), r.data);
  }
}

TEST(Handover, GarbageCollectionAndClearingTheCacheLeaveTheUsersFile) {
  const struct {
    const char* what;
    bool adopt;  // or only linked, as an interrupted export leaves it
    bool remove_store;  // the cache entry deleted whole
  } cases[] = {
      {"handed over, collected", true, false},
      {"linked, collected", false, false},
      {"handed over, cache cleared", true, true},
      {"linked, cache cleared", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Received r(dir);
    ASSERT_EQ(r.exported("f.bin"), ExportedAs::Link);
    if (c.adopt) {
      ASSERT_TRUE(r.store->adopt_export(r.hash, r.save / "f.bin").ok());
    }
    if (c.remove_store) {
      ASSERT_TRUE(r.store->shutdown().ok());
      r.store.reset();
      // Deleting the folder removes the store's name for the inode. In the linked case the bytes
      // live on under the user's name.
      fs::remove_all(dir / "store");
    } else {
      auto gc = r.store->collect_garbage();
      ASSERT_TRUE(gc.ok()) << gc.error().to_string();
      // Exactly one blob was in the store and nothing protects it. It counts as removed whether it
      // was a reference or a data file still linked to the export.
      EXPECT_EQ(gc->removed, 1u);
      EXPECT_EQ(r.store->info(r.hash).state, BlobState::Missing);
    }
    EXPECT_EQ(read_file(r.save / "f.bin"), r.data);
    EXPECT_EQ(stat_of(r.save / "f.bin").st_nlink, 1u);
  }
}

TEST(Handover, ADataFileLinkedElsewhereAtOpenIsDropped) {
  TempDir dir;
  Hash hash;
  Bytes data;
  {
    Received r(dir);
    // Linked and moved into place, then the process stopped before the
    // handover (the store is closed without it).
    ASSERT_EQ(r.exported("f.bin"), ExportedAs::Link);
    hash = r.hash;
    data = r.data;
    ASSERT_TRUE(r.store->shutdown().ok());
  }
  // Closing the store leaves both names in place, so it is the next open that has to deal with the
  // shared inode.
  ASSERT_EQ(stat_of(dir / "save" / "f.bin").st_nlink, 2u);
  auto s = *Store::open(dir / "store");
  EXPECT_EQ(s->info(hash).state, BlobState::Missing);
  EXPECT_FALSE(fs::exists(data_file(*s, hash)));
  EXPECT_FALSE(fs::exists(s->root() / "blobs" / (hash.to_hex() + ".obao")));
  EXPECT_EQ(read_file(dir / "save" / "f.bin"), data);
  EXPECT_EQ(stat_of(dir / "save" / "f.bin").st_nlink, 1u);
}

#ifdef ZOF_TEST_HOOKS
// The whole export of one blob in a child: link into staging, move into
// place, handover. Exit code: the ordered steps it took (when not killed).
int handover_child(const fs::path& dir, const Hash& hash, bool durable, std::uint64_t kill_at) {
  StoreOptions o;
  o.durable = durable;
  auto s = Store::open(dir / "store", o);
  // Exit codes from 200 up mean a failed stage. The parent therefore insists that the count of
  // steps stays below 200.
  if (!s.ok()) return 200;
  // Set after the open, so that the kill falls within the export, the move or the handover.
  test_hooks::set_kill_at(kill_at);
  if (auto how = (*s)->export_blob_linked(hash, dir / "save" / "staging" / "f"); !how.ok()) return 201;
  if (!rename_file(dir / "save" / "staging" / "f", dir / "save" / "f.bin").ok()) return 202;
  if (!(*s)->adopt_export(hash, dir / "save" / "f.bin").ok()) return 203;
  return static_cast<int>(test_hooks::points_passed());
}

TEST(Handover, KilledAtAnyStepTheUsersFileIsWholeAndTheStoreNeverSharesIt) {
  for (bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "not durable");
    std::uint64_t steps = 0;
    // Round 0 kills nothing and finds the number of steps; the later rounds kill at one step each.
    // With 5 steps that makes 6 rounds, 0 to 5. The test for 0 lets the first round run while
    // steps is still 0.
    for (std::uint64_t kill_at = 0; kill_at == 0 || kill_at <= steps; ++kill_at) {
      SCOPED_TRACE(kill_at);
      TempDir dir;
      Hash hash;
      Bytes data;
      {
        Received r(dir);
        hash = r.hash;
        data = r.data;
        // Closed before the fork, so that the child is the only process with the store open.
        ASSERT_TRUE(r.store->shutdown().ok());
      }
      const pid_t pid = ::fork();
      // _exit ends the child without running exit handlers or flushing output buffers inherited
      // from the test process.
      if (pid == 0) ::_exit(handover_child(dir.path(), hash, durable, kill_at));
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (kill_at == 0) {
        ASSERT_TRUE(WIFEXITED(status));
        steps = static_cast<std::uint64_t>(WEXITSTATUS(status));
        ASSERT_GT(steps, 0u);
        ASSERT_LT(steps, 200u);
      } else {
        // A child that exits by itself did not reach its kill point, so the round would prove
        // nothing about a crash there.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      }

      StoreOptions o;
      o.durable = durable;
      auto s = *Store::open(dir / "store", o);
      const fs::path user = dir / "save" / "f.bin";
      // A kill before the move leaves no file under the final name, which is a valid outcome.
      if (fs::exists(user)) {
        EXPECT_EQ(read_file(user), data);
        // The store has been opened again by now, so a link left over from the killed handover
        // must be gone already.
        EXPECT_EQ(stat_of(user).st_nlink, 1u);
      }
      const BlobInfo info = s->info(hash);
      if (info.state == BlobState::Complete && !info.reference) {
        EXPECT_EQ(stat_of(data_file(*s, hash)).st_nlink, 1u);
      }
      // The record is written after the store's own data name is removed, so a reference found
      // here must lead to the whole file in its final place.
      if (info.reference) {
        EXPECT_EQ(info.state, BlobState::Complete);
        EXPECT_EQ(read_file(user), data);
      }
      if (kill_at == 0) {
        EXPECT_TRUE(info.reference);
      }
      auto bytes = s->read_bytes(hash, data.size());
      // In the other states the blob was dropped on opening, and the result of the read is left
      // open.
      if (info.state == BlobState::Complete) {
        EXPECT_TRUE(bytes.ok() && *bytes == data);
      }
    }
  }
}
#endif

}  // namespace
}  // namespace zof::store
