/*
 * Drives the store through its public calls on scratch directories and checks what comes back,
 * both in memory and as files on disk. Most blobs are made from seeded bytes, imported or added to
 * one store, passed to a second one as an encoded stream, then read or exported and compared with
 * the source. The later tests cover referenced files that change, garbage collection under tags,
 * reopening after an interrupted step, the one-store-per-directory lock, and coroutines or threads
 * working at once. A blob survives a collection only while a TempTag, a named tag, a tagged
 * sequence or an open writer holds it, so the order in which the tests drop these matters.
 */
#include "store/store.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <thread>

#include "store/copy_hash.hpp"
#include "store/files.hpp"
#include "store/test_support.hpp"
#include "verified/outboard.hpp"
#include "verified/tree.hpp"

namespace zof::store {
namespace {

using testing::random_bytes;
using testing::read_file;
using testing::TempDir;
using testing::transfer;
using testing::write_file;
using verified::ChunkRanges;
using verified::kGroupLen;

// Uses EXPECT rather than ASSERT because the fatal form needs a function returning void. A failed
// open is recorded and gives a null pointer, and a caller that goes on to use it will crash.
std::shared_ptr<Store> open_store(const std::filesystem::path& dir, StoreOptions options = {}) {
  auto s = Store::open(dir, options);
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return s.ok() ? *s : nullptr;
}

// UINT64_MAX as the limit means no blob is too long to read. A failed read returns empty bytes,
// which would equal the expected content of an empty blob, but the EXPECT has marked the test as
// failed by then.
Bytes read_all(const Store& s, const Hash& h) {
  auto b = s.read_bytes(h, UINT64_MAX);
  EXPECT_TRUE(b.ok()) << b.error().to_string();
  return b.ok() ? *b : Bytes{};
}

// Bytes of the groups in `ranges` of a blob of `size` bytes.
std::uint64_t group_bytes(std::uint64_t size, const ChunkRanges& ranges) {
  // Adds up group by group because the last group may be short. For 40 full groups plus 100 bytes,
  // the range 30 to 41 gives ten full groups and 100 bytes, not eleven full groups.
  std::uint64_t total = 0;
  for (std::uint64_t g = 0; g < verified::group_count(size); ++g) {
    if (ranges.contains(g)) total += verified::group_len(size, g);
  }
  return total;
}

// The ctime of a file changes at the clock's coarse tick; waits until a new
// change would get a later time stamp than `path` has now.
void wait_for_new_timestamp(const std::filesystem::path& path) {
  // The clock is sampled by writing a probe file next to `path`, so both stamps come from the same
  // file system. With 200 microseconds of sleep per round, 10000 rounds wait at least two seconds
  // before giving up. A failed ASSERT or the final FAIL returns from this helper only; the calling
  // test goes on with the failure recorded.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const auto probe = path.string() + ".probe";
  for (int i = 0; i < 10000; ++i) {
    write_file(probe, Bytes{1});
    struct stat now {};
    ASSERT_EQ(::stat(probe.c_str(), &now), 0);
    std::filesystem::remove(probe);
    if (now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  FAIL() << "the clock did not move";
}

// --- Import, serve, receive, export ------------------------------------------------

TEST(StoreRoundTrip, ImportServeReceiveExportInBothModes) {
  // The sizes sit on the edges of the group layout: empty, one byte, one byte below, at and above
  // a full group, and two longer blobs with a short last group. 5 * kGroupLen + 17 has six groups,
  // the last of 17 bytes.
  const std::uint64_t sizes[] = {0, 1, 1024, kGroupLen - 1, kGroupLen, kGroupLen + 1, 5 * kGroupLen + 17,
                                 (1u << 20) + 3};
  for (ImportMode mode : {ImportMode::Copy, ImportMode::Reference}) {
    for (std::uint64_t size : sizes) {
      SCOPED_TRACE(::testing::Message() << (mode == ImportMode::Copy ? "copy " : "reference ") << size);
      TempDir dir;
      const Bytes data = random_bytes(size, size + 11);
      write_file(dir / "in.bin", data);
      auto sender = open_store(dir / "sender");
      auto receiver = open_store(dir / "receiver");

      // An empty file must report progress as well: for size 0 the list has to hold at least one
      // call, and the last must be the pair (0, 0).
      std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
      auto tag = sender->import_file(dir / "in.bin", mode,
                                     [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); });
      ASSERT_TRUE(tag.ok()) << tag.error().to_string();
      EXPECT_EQ(tag->hash(), blake3::hash(data));
      EXPECT_EQ(tag->format(), BlobFormat::Raw);
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back(), std::make_pair(size, size));
      const BlobInfo info = sender->info(tag->hash());
      EXPECT_EQ(info.state, BlobState::Complete);
      EXPECT_EQ(info.size, size);
      EXPECT_EQ(info.reference, mode == ImportMode::Reference);
      EXPECT_EQ(sender->presence(tag->hash()), size);
      EXPECT_TRUE(sender->missing_ranges(tag->hash()).is_empty());
      EXPECT_EQ(read_all(*sender, tag->hash()), data);

      ASSERT_TRUE(transfer(*sender, *receiver, tag->hash(), ChunkRanges::all()).ok());
      EXPECT_EQ(receiver->info(tag->hash()).state, BlobState::Complete);
      EXPECT_EQ(read_all(*receiver, tag->hash()), data);

      // The received blob serves like an imported one.
      auto again = open_store(dir / "third");
      ASSERT_TRUE(transfer(*receiver, *again, tag->hash(), ChunkRanges::all(), 65536).ok());
      EXPECT_EQ(read_all(*again, tag->hash()), data);

      // In reference mode the two exports read from different places: the sender from the user's
      // own file, the receiver from the data it stored. `last` starts at 0, so for the empty blob
      // the check holds even if the callback is not called.
      for (auto* s : {sender.get(), receiver.get()}) {
        const auto out = dir / (s == sender.get() ? "out-sender" : "out-receiver");
        std::uint64_t last = 0;
        auto st = s->export_blob(tag->hash(), out, [&](std::uint64_t w) { last = w; });
        ASSERT_TRUE(st.ok()) << st.error().to_string();
        EXPECT_EQ(read_file(out), data);
        EXPECT_EQ(last, size);
      }
    }
  }
}

TEST(StoreRoundTrip, PartialTransfersAddUpAndServeWhatTheyHave) {
  TempDir dir;
  // The last group, number 40, holds only 100 bytes. Having it proves the total size, which is
  // what separates the first two steps below from the last two.
  const std::uint64_t size = 40 * kGroupLen + 100;  // 41 groups
  const Bytes data = random_bytes(size, 3);
  auto a = open_store(dir / "a");
  auto b = open_store(dir / "b");
  auto c = open_store(dir / "c");
  auto tag = a->add_bytes(data);
  ASSERT_TRUE(tag.ok());
  const Hash h = tag->hash();

  // The steps build on each other, since `b` keeps what it got before. Ranges are half open:
  // range(3, 7) is the four groups 3 to 6.
  struct Step {
    ChunkRanges request;
    ChunkRanges present_after;  // groups b holds afterwards
    bool size_known;
  };
  const Step steps[] = {
      // The middle only: the size stays unproven, the missing set open-ended.
      {ChunkRanges::range(3, 7), ChunkRanges::range(3, 7), false},
      {ChunkRanges::range(0, 2), ChunkRanges::range(0, 2) | ChunkRanges::range(3, 7), false},
      // Reaching the last group proves the size.
      {ChunkRanges::range(30, 41), ChunkRanges::range(0, 2) | ChunkRanges::range(3, 7) | ChunkRanges::range(30, 41),
       true},
      // Overlapping what is there is harmless.
      {ChunkRanges::range(5, 12), ChunkRanges::range(0, 2) | ChunkRanges::range(3, 12) | ChunkRanges::range(30, 41),
       true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.request.to_string());
    ASSERT_TRUE(transfer(*a, *b, h, step.request).ok());
    const BlobInfo info = b->info(h);
    EXPECT_EQ(info.state, BlobState::Partial);
    // After the third step this is 2 + 4 + 10 full groups plus the 100 bytes of the last one. The
    // fourth step asks for groups 5 to 11, of which 5 and 6 are there already, so only five more
    // groups are counted.
    EXPECT_EQ(info.present, group_bytes(size, step.present_after));
    EXPECT_EQ(b->presence(h), info.present);
    EXPECT_EQ(info.size.has_value(), step.size_known);
    // Without a proven size the store cannot tell where the blob ends, so the missing set is taken
    // from the unbounded range. Once group 40 has arrived it is bounded at 41.
    const ChunkRanges wanted = step.size_known ? ChunkRanges::range(0, 41) : ChunkRanges::all();
    EXPECT_EQ(b->missing_ranges(h), wanted - step.present_after);
    EXPECT_FALSE(b->read_bytes(h, UINT64_MAX).ok());
    EXPECT_FALSE(b->export_blob(h, dir / "never").ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "never"));
    // Groups that are present are not offered to others until the size is known, so the first two
    // steps expect an empty set although `b` holds data.
    EXPECT_EQ(b->servable_ranges(h), step.size_known ? step.present_after : ChunkRanges());
  }

  // A partial blob serves the groups it has, proven against the root.
  ASSERT_TRUE(transfer(*b, *c, h, ChunkRanges::range(3, 12)).ok());
  EXPECT_EQ(c->presence(h), 9 * kGroupLen);
  // Of groups 10 to 14, `b` has only 10 and 11. The request is refused as a whole when the encoder
  // is made; it does not deliver the part that is there.
  auto refused = b->encode(h, ChunkRanges::range(10, 15));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("does not have all the requested chunk groups"), std::string::npos);

  // What is missing completes it.
  ASSERT_TRUE(transfer(*a, *b, h, b->missing_ranges(h)).ok());
  EXPECT_EQ(b->info(h).state, BlobState::Complete);
  EXPECT_TRUE(b->missing_ranges(h).is_empty());
  EXPECT_EQ(read_all(*b, h), data);
  // Nothing of the partial form is left on disk.
  const std::string hex = h.to_hex();
  // The partial data, its outboard and both record files must be gone, because a later open reads
  // the blob's state from the files it finds.
  for (const char* ext : {".pdata", ".pobao", ".partial-a", ".partial-b"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / "b" / "blobs" / (hex + ext))) << ext;
  }
}

TEST(StoreRoundTrip, WriterRefusesDataOfAnotherBlobAndConflictingSizes) {
  TempDir dir;
  auto a = open_store(dir / "a");
  auto b = open_store(dir / "b");
  // Both blobs are exactly five groups long, so the size in the stream fits either of them and
  // only the hashes can tell them apart.
  const Bytes one = random_bytes(5 * kGroupLen, 1), two = random_bytes(5 * kGroupLen, 2);
  auto t1 = a->add_bytes(one);
  auto t2 = a->add_bytes(two);
  ASSERT_TRUE(t1.ok() && t2.ok());
  // A response for blob two, decoded as blob one: nothing is stored.
  auto enc = a->encode(t2->hash(), ChunkRanges::all());
  ASSERT_TRUE(enc.ok());
  Bytes stream(static_cast<std::size_t>(enc->total_size()));
  ASSERT_EQ(*enc->next(stream), stream.size());
  auto w = b->begin_write(t1->hash());
  ASSERT_TRUE(w.ok());
  verified::Decoder dec(t1->hash(), ChunkRanges::all());
  EXPECT_FALSE(w->feed(dec, stream).ok());
  EXPECT_EQ(b->presence(t1->hash()), 0u);

  // A proven size cannot change.
  auto w2 = b->begin_write(t2->hash());
  ASSERT_TRUE(w2.ok());
  // The size item goes straight to the writer with no decoder between, so the refusal of the
  // second, different size comes from the writer itself.
  ASSERT_TRUE(w2->write(verified::SizeItem{5 * kGroupLen}).ok());
  EXPECT_EQ(w2->known_size(), 5 * kGroupLen);
  EXPECT_FALSE(w2->write(verified::SizeItem{6 * kGroupLen}).ok());
}

TEST(StoreImport, IdenticalContentIsOneBlob) {
  TempDir dir;
  const Bytes data = random_bytes(100000, 5);
  write_file(dir / "x", data);
  write_file(dir / "y", data);
  auto s = open_store(dir / "s");
  // The order of the imports matters for the reference check below: the copy comes first, and
  // importing the same bytes by reference afterwards leaves the store's own copy in use.
  auto t1 = s->import_file(dir / "x", ImportMode::Copy);
  auto t2 = s->import_file(dir / "y", ImportMode::Reference);
  auto t3 = s->add_bytes(data);
  auto t4 = s->import_file(dir / "y", ImportMode::Copy);
  ASSERT_TRUE(t1.ok() && t2.ok() && t3.ok() && t4.ok());
  EXPECT_EQ(t1->hash(), t2->hash());
  EXPECT_EQ(t1->hash(), t3->hash());
  EXPECT_EQ(s->list_complete().size(), 1u);
  EXPECT_FALSE(s->info(t1->hash()).reference);  // the first (copied) stays
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "s" / "blobs")) ++files;
  // 100000 bytes span several groups, so the blob has an outboard beside its data. A blob of one
  // group would have no outboard file, and the count here would be 1.
  EXPECT_EQ(files, 2u);  // data and outboard
}

TEST(StoreImport, LargeFilesAcrossFileSystemsCopyExactly) {
  // Large copies go through the kernel copy and the hash of the copy; across
  // file systems (tmpfs to the store's) the kernel copy is refused and plain
  // reads and writes take over. Exports likewise.
  struct Case {
    const char* what;
    std::filesystem::path source_dir;
  };
  TempDir dir;
  std::vector<Case> cases = {{"same file system", dir.path()}};
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) {
    // mkdtemp replaces the X characters inside the string itself, so `t` holds the real directory
    // name afterwards. If that fails, the tmpfs case is left out and the test runs with one case.
    std::string t = "/dev/shm/zof-store-test-XXXXXX";
    if (::mkdtemp(t.data()) != nullptr) cases.push_back({"from tmpfs", t});
  }
  const std::uint64_t size = (9u << 20) + 12345;  // more than one copy piece, a short last group
  const Bytes data = random_bytes(size, 77);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = c.source_dir / "big.bin";
    write_file(file, data);
    // The distance from the start of the vector is the index of the case and gives the stores the
    // names s-0 and s-1. It works only because `c` is a reference to the element, not a copy.
    auto s = open_store(dir / ("s-" + std::to_string(&c - cases.data())));
    // Progress may repeat a value but must not go back, whichever way the bytes are copied,
    // including a switch from the kernel copy to plain reads and writes.
    std::vector<std::uint64_t> seen;
    auto tag = s->import_file(file, ImportMode::Copy, [&](std::uint64_t done, std::uint64_t total) {
      EXPECT_EQ(total, size);
      seen.push_back(done);
    });
    ASSERT_TRUE(tag.ok()) << tag.error().to_string();
    EXPECT_EQ(tag->hash(), blake3::hash(data));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), size);
    // The copy is the store's own: the source can go.
    std::filesystem::remove(file);
    EXPECT_EQ(read_all(*s, tag->hash()), data);
    const auto out = c.source_dir / "exported.bin";
    ASSERT_TRUE(s->export_blob(tag->hash(), out).ok());
    EXPECT_EQ(read_file(out), data);
    std::filesystem::remove(out);
  }
  // The second case's directory lies outside `dir`, so it has to be removed by hand. The index is
  // valid only when mkdtemp succeeded and added the case.
  if (cases.size() > 1) std::filesystem::remove_all(cases[1].source_dir, ec);
}

TEST(StoreImport, SourceShorterThanItsSizeFailsTheCopy) {
  TempDir dir;
  write_file(dir / "short", random_bytes(5u << 20, 1));
  Fd src(::open((dir / "short").c_str(), O_RDONLY));
  Fd dst(::open((dir / "copy").c_str(), O_RDWR | O_CREAT, 0644));
  // The file has 5 MiB but the call is told 6 MiB, as when a file shrinks after its size was
  // taken. The message must give both numbers in bytes, 5242880 and 6291456, so a short copy is
  // not mistaken for a finished one.
  auto r = copy_and_hash(src.get(), dir / "short", dst.get(), dir / "copy", 6u << 20, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("ended after 5242880 bytes, expected 6291456"), std::string::npos)
      << r.error().to_string();
}

TEST(StoreImport, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  auto s = open_store(dir / "s");
  std::filesystem::create_directory(dir / "folder");
  auto missing = s->import_file(dir / "nope", ImportMode::Copy);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("No such file"), std::string::npos);
  auto folder = s->import_file(dir / "folder", ImportMode::Reference);
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().to_string().find("not a regular file"), std::string::npos);
  // Nothing was left behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "s" / "tmp"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "s" / "blobs"));
}

TEST(StoreImport, HashSequenceMustBeWholeHashes) {
  TempDir dir;
  auto s = open_store(dir / "s");
  // A hash takes 32 bytes, so 33 bytes are one hash and a stray byte. Zero bytes are a valid
  // sequence of no hashes, and its hash is that of empty input.
  EXPECT_FALSE(s->add_hash_seq(Bytes(33)).ok());
  auto empty = s->add_hash_seq({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->format(), BlobFormat::HashSeq);
  EXPECT_EQ(empty->hash(), blake3::hash({}));
}

// --- The guard of referenced files -------------------------------------------------

TEST(StoreReference, ChangedFileFailsServingReadingAndExport) {
  // Each `change` edits the file in a way that some simpler check would miss. An ASSERT that fails
  // inside one of these lambdas leaves only the lambda.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&, const Bytes&)> change;
  };
  const Case cases[] = {
      {"appended", [](const auto& p, const Bytes&) {
         std::ofstream(p, std::ios::binary | std::ios::app) << "x";
       }},
      {"rewritten in place, same size",
       [](const auto& p, const Bytes& d) {
         // One flipped bit, written without truncating, keeps both inode and size. Only the time
         // stamps show that the file was touched.
         Bytes other = d;
         other[d.size() / 2] ^= 1;
         int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
         ::close(fd);
       }},
      {"rewritten, mtime put back",
       [](const auto& p, const Bytes& d) {
         // futimens restores the modification time, but the kernel sets the ctime on each such
         // change and a program cannot put it back. With size, inode and mtime all as before, the
         // ctime is what gives this case away.
         struct stat st {};
         ::stat(p.c_str(), &st);
         Bytes other = d;
         other[0] ^= 1;
         int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       }},
      {"replaced by another file", [](const auto& p, const Bytes& d) {
         // The new file has the very same bytes but is another inode. It must be refused too: the
         // check asks whether it is still the imported file, not whether the content matches.
         write_file(p.string() + ".new", d);
         std::filesystem::rename(p.string() + ".new", p);
       }},
      {"deleted", [](const auto& p, const Bytes&) { std::filesystem::remove(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Bytes data = random_bytes(3 * kGroupLen + 5, 9);
    const auto file = dir / "shared.bin";
    write_file(file, data);
    auto s = open_store(dir / "s");
    auto tag = s->import_file(file, ImportMode::Reference);
    ASSERT_TRUE(tag.ok());
    // Encoding has to work before the change, otherwise the failure expected afterwards would
    // prove nothing.
    ASSERT_TRUE(s->encode(tag->hash(), ChunkRanges::all()).ok());
    // Without this wait the edit could fall in the same clock tick as the first write. The ctime
    // would then stay equal, and the rewrites that keep the size could go unnoticed.
    wait_for_new_timestamp(file);
    c.change(file, data);

    auto enc = s->encode(tag->hash(), ChunkRanges::all());
    ASSERT_FALSE(enc.ok());
    EXPECT_NE(enc.error().to_string().find("has changed since it was shared"), std::string::npos)
        << enc.error().to_string();
    EXPECT_FALSE(s->read_bytes(tag->hash(), UINT64_MAX).ok());
    EXPECT_FALSE(s->export_blob(tag->hash(), dir / "out").ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
}

TEST(StoreReference, ReimportReplacesAStaleReference) {
  TempDir dir;
  const Bytes data = random_bytes(50000, 4);
  write_file(dir / "a", data);
  auto s = open_store(dir / "s");
  auto t1 = s->import_file(dir / "a", ImportMode::Reference);
  ASSERT_TRUE(t1.ok());
  std::filesystem::rename(dir / "a", dir / "b");  // a new inode at the old name is not the same file
  write_file(dir / "a", data);
  // The reference points to the inode now called `b`. The file at `a` has equal bytes but is a
  // different file, so reading fails until the import below records the new one.
  EXPECT_FALSE(s->read_bytes(t1->hash(), UINT64_MAX).ok());
  auto t2 = s->import_file(dir / "a", ImportMode::Reference);
  ASSERT_TRUE(t2.ok());
  EXPECT_EQ(t2->hash(), t1->hash());
  EXPECT_EQ(read_all(*s, t1->hash()), data);
}

// --- Export ------------------------------------------------------------------------

TEST(StoreExport, NeverReplacesAndGivesAnIndependentFile) {
  TempDir dir;
  const Bytes data = random_bytes(200000, 8);
  auto s = open_store(dir / "s");
  auto tag = s->add_bytes(data);
  ASSERT_TRUE(tag.ok());

  write_file(dir / "taken", as_bytes("keep me"));
  auto st = s->export_blob(tag->hash(), dir / "taken");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().to_string().find("already exists"), std::string::npos);
  const std::string kept = "keep me";
  EXPECT_EQ(read_file(dir / "taken"), Bytes(kept.begin(), kept.end()));
  // The link points to a name that does not exist. An export that followed it would create
  // `elsewhere`, so the link itself has to count as a taken name; exclusive creation (O_EXCL) does
  // not follow a link in the last place.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
  EXPECT_FALSE(s->export_blob(tag->hash(), dir / "link").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

  ASSERT_TRUE(s->export_blob(tag->hash(), dir / "out").ok());
  {
    // Opened for reading and writing, the file is not truncated and put() overwrites its first
    // byte. The block closes the stream, so the byte is on its way to the file before the store is
    // read again. Were the export a hard link to the store's data, the blob would now be damaged.
    std::fstream f(dir / "out", std::ios::in | std::ios::out | std::ios::binary);
    f.put('!');
  }
  EXPECT_EQ(read_all(*s, tag->hash()), data);

  Hash unknown{};
  EXPECT_FALSE(s->export_blob(unknown, dir / "out2").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "out2"));
  EXPECT_FALSE(s->export_blob(tag->hash(), dir / "no-such-dir" / "out").ok());
}

// --- Tags and garbage collection ---------------------------------------------------

TEST(StoreGc, KeepsWhatTagsAndSequencesHoldAndRemovesTheRest) {
  TempDir dir;
  auto s = open_store(dir / "s");
  // Returns the TempTag itself, moved out of the result, so the new blob stays protected for as
  // long as the caller keeps it. Different seeds give different blobs.
  auto add = [&](std::uint64_t seed, std::uint64_t size = 30000) {
    auto t = s->add_bytes(random_bytes(size, seed));
    EXPECT_TRUE(t.ok());
    return std::move(t).value();
  };
  TempTag named = add(1);
  TempTag child1 = add(2), child2 = add(3, 5);
  TempTag loose = add(4);
  TempTag held = add(5);
  TempTag partial_child_holder;
  Bytes seq;
  // A sequence is its children's 32-byte hashes one after the other with nothing between them, so
  // this one is 64 bytes long.
  for (const auto* t : {&child1, &child2}) seq.insert(seq.end(), t->hash().bytes.begin(), t->hash().bytes.end());
  TempTag seq_tag = std::move(s->add_hash_seq(seq)).value();
  ASSERT_TRUE(s->set_tag("named", named.tag()).ok());
  ASSERT_TRUE(s->set_tag("collection", seq_tag.tag()).ok());
  // The hashes are copied out now because the TempTags are emptied below, and the blobs have to be
  // looked up after that.
  const Hash h_named = named.hash(), h1 = child1.hash(), h2 = child2.hash(), h_loose = loose.hash(),
             h_held = held.hash(), h_seq = seq_tag.hash();
  // A partial blob with an open writer stays too.
  const Hash h_partial = blake3::hash(as_bytes("not here yet"));
  auto writer = s->begin_write(h_partial);
  ASSERT_TRUE(writer.ok());
  // Only `held` keeps its TempTag.
  named = {};
  child1 = {};
  child2 = {};
  loose = {};
  seq_tag = {};

  auto gc = s->collect_garbage();
  ASSERT_TRUE(gc.ok());
  EXPECT_EQ(gc->removed, 1u);
  // Counts the data only: `loose` has 30000 bytes in two groups and so an outboard file as well,
  // which does not appear in the number.
  EXPECT_EQ(gc->bytes, 30000u);
  for (const Hash& h : {h_named, h1, h2, h_held, h_seq}) EXPECT_EQ(s->info(h).state, BlobState::Complete);
  EXPECT_EQ(s->info(h_loose).state, BlobState::Missing);
  EXPECT_EQ(s->info(h_partial).state, BlobState::Partial);

  // Dropping the rest of the holds frees the rest.
  ASSERT_TRUE(s->delete_tag("collection").ok());
  held = {};
  *writer = std::move(*s->begin_write(h_named));  // the old writer goes
  gc = s->collect_garbage();
  ASSERT_TRUE(gc.ok());
  // The five are the sequence, its two children, `held` and the partial blob. The last lost its
  // hold when its writer was replaced, and it counts as removed although it never received a byte.
  EXPECT_EQ(gc->removed, 5u);
  for (const Hash& h : {h1, h2, h_held, h_seq, h_partial}) EXPECT_EQ(s->info(h).state, BlobState::Missing);
  EXPECT_EQ(s->info(h_named).state, BlobState::Complete);
  // Only the named blob's files are left.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "s" / "blobs")) ++files;
  EXPECT_EQ(files, 2u);
}

TEST(StoreGc, PartialSequenceKeepsTheChildrenItHasAndShutdownCollects) {
  TempDir dir;
  auto a = open_store(dir / "a");
  // A sequence of 1,000 hashes (two groups); the receiver has its first group.
  Bytes seq;
  std::vector<Hash> children;
  for (int i = 0; i < 1000; ++i) {
    Hash h = blake3::hash(as_bytes(std::to_string(i)));
    children.push_back(h);
    seq.insert(seq.end(), h.bytes.begin(), h.bytes.end());
  }
  // 1000 hashes make 32000 bytes. The first group of 16384 bytes holds exactly 512 of them,
  // numbers 0 to 511, and the second holds the other 488.
  auto seq_tag = a->add_hash_seq(seq);
  ASSERT_TRUE(seq_tag.ok());
  StoreOptions opt;
  opt.gc_on_shutdown = true;
  {
    auto b = open_store(dir / "b", opt);
    ASSERT_TRUE(transfer(*a, *b, seq_tag->hash(), ChunkRanges::single(0)).ok());
    // Chosen from both sides of the group border and both ends of the sequence. Each TempTag dies
    // with its statement, so at shutdown these blobs depend on the tagged sequence alone.
    for (int i : {0, 511, 512, 999}) {
      ASSERT_TRUE(b->add_bytes(as_bytes(std::to_string(i))).ok());
    }
    ASSERT_TRUE(b->set_tag("root", Tag{seq_tag->hash(), BlobFormat::HashSeq}).ok());
    ASSERT_TRUE(b->shutdown().ok());
    EXPECT_FALSE(b->add_bytes(as_bytes("late")).ok());
  }
  // Opened without the collection option, so what it finds is the result of the shutdown above.
  // Blobs 512 and 999 are gone because their hashes lie in the group that was not received, and a
  // collection can follow only the hashes it has.
  auto b = open_store(dir / "b");
  EXPECT_EQ(b->info(seq_tag->hash()).state, BlobState::Partial);
  for (int i : {0, 511}) EXPECT_EQ(b->info(children[i]).state, BlobState::Complete) << i;
  for (int i : {512, 999}) EXPECT_EQ(b->info(children[i]).state, BlobState::Missing) << i;
}

TEST(StoreTags, PersistAndRejectNonUtf8Names) {
  TempDir dir;
  const Tag t1{blake3::hash(as_bytes("a")), BlobFormat::Raw}, t2{blake3::hash(as_bytes("b")), BlobFormat::HashSeq};
  {
    auto s = open_store(dir / "s");
    ASSERT_TRUE(s->set_tag("first", t1).ok());
    // The quotes and the character outside ASCII have to survive being written to the tags file
    // and read back.
    ASSERT_TRUE(s->set_tag("second \"two\" ✓", t2).ok());
    ASSERT_TRUE(s->set_tag("gone", t2).ok());
    ASSERT_TRUE(s->delete_tag("gone").ok());
    // The byte 0xFF does not occur in valid UTF-8. Comparing whole maps after the reopen also
    // shows that neither this name nor the deleted one was saved.
    EXPECT_FALSE(s->set_tag(std::string("bad\xff"), t1).ok());
    ASSERT_TRUE(s->shutdown().ok());
  }
  auto s = open_store(dir / "s");
  std::map<std::string, Tag> want{{"first", t1}, {"second \"two\" ✓", t2}};
  EXPECT_EQ(s->tags(), want);
  EXPECT_EQ(s->get_tag("first"), t1);
  EXPECT_FALSE(s->get_tag("gone").has_value());
}

// --- Reopening -------------------------------------------------------------------------

TEST(StoreReopen, FindsCompletePartialReferencedBlobsAndTagsAgain) {
  TempDir dir;
  const Bytes copied = random_bytes(70000, 1), referenced = random_bytes(90000, 2),
              received = random_bytes(20 * kGroupLen + 3, 3);
  write_file(dir / "copied", copied);
  write_file(dir / "referenced", referenced);
  Hash hc, hr, hp;
  {
    auto src = open_store(dir / "src");
    auto tp = src->add_bytes(received);
    ASSERT_TRUE(tp.ok());
    hp = tp->hash();
    auto s = open_store(dir / "s");
    // The TempTags are dropped at once. That does no harm here, as no collection runs before the
    // store is closed.
    hc = s->import_file(dir / "copied", ImportMode::Copy)->hash();
    hr = s->import_file(dir / "referenced", ImportMode::Reference)->hash();
    // The second range ends with group 20, the last one, of 3 bytes. It proves the size, and the
    // reopened store must still know it.
    ASSERT_TRUE(transfer(*src, *s, hp, ChunkRanges::range(2, 9) | ChunkRanges::range(15, 21)).ok());
    ASSERT_TRUE(s->set_tag("keep", Tag{hp, BlobFormat::Raw}).ok());
    // No shutdown: dropping the store is what a closed window does.
  }
  auto s = open_store(dir / "s");
  EXPECT_EQ(read_all(*s, hc), copied);
  EXPECT_EQ(read_all(*s, hr), referenced);
  EXPECT_TRUE(s->info(hr).reference);
  const BlobInfo info = s->info(hp);
  EXPECT_EQ(info.state, BlobState::Partial);
  EXPECT_EQ(info.size, received.size());
  // Groups 2 to 8 are seven full groups; groups 15 to 20 are five full ones and the 3 bytes at the
  // end. The gaps are then 0 to 1 and 9 to 14, with nothing open-ended after 20.
  EXPECT_EQ(info.present, 7 * kGroupLen + 5 * kGroupLen + 3);
  EXPECT_EQ(s->missing_ranges(hp), ChunkRanges::range(0, 2) | ChunkRanges::range(9, 15));
  EXPECT_EQ(s->get_tag("keep"), (Tag{hp, BlobFormat::Raw}));
  // And the download resumes where it stopped.
  auto src = open_store(dir / "src");
  ASSERT_TRUE(transfer(*src, *s, hp, s->missing_ranges(hp)).ok());
  EXPECT_EQ(read_all(*s, hp), received);
}

TEST(StoreReopen, CleansUpLeftoversOfInterruptedSteps) {
  TempDir dir;
  const Bytes data = random_bytes(10 * kGroupLen, 6);
  Hash h;
  {
    auto s = open_store(dir / "s");
    h = s->add_bytes(data)->hash();
    ASSERT_TRUE(s->shutdown().ok());
  }
  const auto blobs = dir / "s" / "blobs";
  const std::string hex = h.to_hex();
  // These files get a hash of their own, so what the open removes for it cannot be confused with
  // the intact blob, which must still read back whole.
  const Hash other = blake3::hash(as_bytes("other"));
  const std::string ohex = other.to_hex();
  // An import killed between its two renames, partial data whose record was
  // never written, a temporary file, an unrelated file.
  std::filesystem::copy_file(blobs / (hex + ".obao"), blobs / (ohex + ".obao"));
  write_file(blobs / (ohex + ".pdata"), Bytes(100));
  write_file(dir / "s" / "tmp" / "import.data-1-1", Bytes(10));
  write_file(blobs / "README", as_bytes("not ours"));
  // A complete blob that lost its outboard is not served.
  const Hash third = blake3::hash(as_bytes("third"));
  // Five groups need an outboard, so a data file alone does not make a complete blob here. The
  // open deletes it and reports the blob as missing.
  write_file(blobs / (third.to_hex() + ".data"), Bytes(5 * kGroupLen));

  auto s = open_store(dir / "s");
  EXPECT_EQ(read_all(*s, h), data);
  EXPECT_EQ(s->info(other).state, BlobState::Missing);
  EXPECT_EQ(s->info(third).state, BlobState::Missing);
  EXPECT_FALSE(std::filesystem::exists(blobs / (ohex + ".obao")));
  EXPECT_FALSE(std::filesystem::exists(blobs / (ohex + ".pdata")));
  EXPECT_FALSE(std::filesystem::exists(blobs / (third.to_hex() + ".data")));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "s" / "tmp"));
  EXPECT_TRUE(std::filesystem::exists(blobs / "README"));
}

TEST(StoreReopen, FinishStoppedBetweenItsRenamesStaysPartialAndCompletes) {
  TempDir dir;
  const Bytes data = random_bytes(6 * kGroupLen, 12);
  auto src = open_store(dir / "src");
  const Hash h = src->add_bytes(data)->hash();
  {
    auto s = open_store(dir / "s");
    // Five of the six groups arrive. Without the last one the size is still unproven, so the blob
    // cannot complete by itself when it is opened again.
    ASSERT_TRUE(transfer(*src, *s, h, ChunkRanges::range(0, 5)).ok());
  }
  // What a finish() killed after its first rename leaves.
  const auto blobs = dir / "s" / "blobs";
  // Puts the outboard under its final name while the data keeps its partial one. The open must
  // take this as a partial blob and not as a leftover outboard to delete, or the five groups would
  // be lost.
  std::filesystem::rename(blobs / (h.to_hex() + ".pobao"), blobs / (h.to_hex() + ".obao"));
  auto s = open_store(dir / "s");
  EXPECT_EQ(s->info(h).state, BlobState::Partial);
  EXPECT_EQ(s->presence(h), 5 * kGroupLen);
  ASSERT_TRUE(transfer(*src, *s, h, s->missing_ranges(h)).ok());
  EXPECT_EQ(read_all(*s, h), data);
}

TEST(StoreOpen, OneStorePerDirectory) {
  TempDir dir;
  // Another process is refused while this one has it open. (Forked before
  // this process opens it, so that the child's memory holds no open store.)
  int ready[2];
  // The pipe sets the order: the child blocks in read() until the parent has the store open and
  // writes one byte. Without it the child could open the directory first and the parent would be
  // the one refused.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    char c;
    // Exit code 2 means the pipe failed, 1 that the open succeeded or failed for another reason,
    // and 0 that it was refused as expected. _exit leaves without running the test program's exit
    // handlers a second time in the child.
    if (::read(ready[0], &c, 1) != 1) ::_exit(2);
    auto other = Store::open(dir / "s");
    const bool refused = !other.ok() && other.error().to_string().find("in use by another process") != std::string::npos;
    ::_exit(refused ? 0 : 1);
  }
  auto a = open_store(dir / "s");
  // The same directory by another spelling. Within one process a second open hands out the store
  // already open instead of failing on the lock.
  auto b = open_store(dir / "s/../s");
  EXPECT_EQ(a.get(), b.get());
  ASSERT_EQ(::write(ready[1], "x", 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  int status = 0;
  // The child must have finished before the store is shut down below, since shutting down gives
  // the directory free.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // After shutdown a new open is a new store.
  ASSERT_TRUE(a->shutdown().ok());
  auto c = open_store(dir / "s");
  // `a` still keeps the old store alive, so its address cannot be reused and the comparison of
  // pointers is meaningful.
  EXPECT_NE(c.get(), a.get());
  EXPECT_TRUE(c->add_bytes(as_bytes("x")).ok());
}

// --- Concurrency and the async forms ------------------------------------------------

using testkit::run;

TEST(StoreAsync, CoroutinesImportReceiveAndExportAtOnce) {
  TempDir dir;
  Runtime rt(2);
  constexpr int kFiles = 8;
  std::vector<Bytes> contents;
  for (int i = 0; i < kFiles; ++i) {
    // Two files share content: imported at the same time, still one blob.
    contents.push_back(random_bytes(50000 + 7919 * (i % 7), i % 7));
    write_file(dir / ("f" + std::to_string(i)), contents.back());
  }
  auto sender = *Store::open(dir / "sender");
  const std::filesystem::path receiver_dir = dir / "receiver";
  auto receiver = run(rt, [&]() -> Task<std::shared_ptr<Store>> {
    auto opening = Store::open_async(receiver_dir);
    auto r = co_await std::move(opening);
    co_return r.ok() ? *r : nullptr;
  }());
  ASSERT_TRUE(receiver);

  // Tasks are awaited as named locals (GCC 12 mishandles temporaries inside
  // co_await expressions).
  auto one = [&](int i) -> Task<Status> {
    const std::filesystem::path in = dir / ("f" + std::to_string(i));
    auto importing = sender->import_file_async(in, i % 2 ? ImportMode::Copy : ImportMode::Reference);
    auto tag = co_await std::move(importing);
    if (!tag.ok()) co_return tag.error();
    const Hash h = tag->hash();
    auto beginning = receiver->begin_write_async(h);
    auto writer = co_await std::move(beginning);
    if (!writer.ok()) co_return writer.error();
    ZOF_CO_TRY(BlobEncoder enc, sender->encode(h, ChunkRanges::all()));
    verified::Decoder dec(h, ChunkRanges::all(), writer->known_size());
    // Smaller than a group, so the stream is cut at places unrelated to group borders and the
    // decoder has to carry unfinished pieces from one feed to the next.
    Bytes buf(10000);
    for (;;) {
      auto pulling = enc.next_async(buf);
      ZOF_CO_TRY(std::size_t n, co_await std::move(pulling));
      if (n == 0) break;
      auto feeding = writer->feed_async(dec, ByteSpan(buf).first(n));
      ZOF_CO_CHECK(co_await std::move(feeding));
    }
    ZOF_CO_CHECK(dec.finish());
    auto flushing = writer->flush_async();
    ZOF_CO_CHECK(co_await std::move(flushing));
    auto reading = receiver->read_bytes_async(h, UINT64_MAX);
    ZOF_CO_TRY(Bytes back, co_await std::move(reading));
    if (back != contents[i]) co_return Error("received bytes differ");
    const std::filesystem::path out = dir / ("out" + std::to_string(i));
    auto exporting = receiver->export_blob_async(h, out);
    auto exported = co_await std::move(exporting);
    co_return exported;
  };
  std::vector<std::future<Status>> results;
  // All tasks are started before the first result is waited for, so their imports, transfers and
  // exports overlap.
  for (int i = 0; i < kFiles; ++i) results.push_back(asio::co_spawn(rt.executor(), one(i), asio::use_future));
  for (int i = 0; i < kFiles; ++i) {
    Status s = results[i].get();
    EXPECT_TRUE(s.ok()) << i << ": " << s.error().to_string();
    EXPECT_EQ(read_file(dir / ("out" + std::to_string(i))), contents[i]);
  }
  EXPECT_EQ(sender->list_complete().size(), 7u);
  EXPECT_TRUE(run(rt, receiver->shutdown_async()).ok());
}

TEST(StoreAsync, ThreadsAddingAndCollectingAtOnceNeverLoseATaggedBlob) {
  TempDir dir;
  auto s = open_store(dir / "s");
  std::atomic<bool> stop{false};
  // Collects without a pause while the adders work, so a collection can fall between any two steps
  // of an add.
  std::thread collector([&] {
    while (!stop) ASSERT_TRUE(s->collect_garbage().ok());
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < 3; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // All three threads go through the same 60 contents, so they add, read and release the
        // same hashes while the collector tries to remove them. Items 0 and 20 share a seed but
        // differ in length, 1000 and 1020 bytes, and so are different blobs.
        const Bytes data = random_bytes(1000 + static_cast<std::size_t>(i), static_cast<std::uint64_t>(i % 20));
        auto tag = s->add_bytes(data);
        ASSERT_TRUE(tag.ok()) << tag.error().to_string();
        // While its tag lives, a collection never takes it.
        auto back = s->read_bytes(tag->hash(), UINT64_MAX);
        ASSERT_TRUE(back.ok()) << "thread " << t << " item " << i << ": " << back.error().to_string();
        ASSERT_EQ(*back, data);
      }
    });
  }
  // The adders are joined first, so the collector keeps running during all of their work. Once
  // both kinds of thread are done no TempTag is left, and one last collection must empty the
  // store.
  for (auto& t : adders) t.join();
  stop = true;
  collector.join();
  ASSERT_TRUE(s->collect_garbage().ok());
  EXPECT_TRUE(s->list_complete().empty());
}

}  // namespace
}  // namespace zof::store
