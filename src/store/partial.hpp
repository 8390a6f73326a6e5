// A blob being received: verified items from the decoder go into a sparse
// data file and a partial outboard file; the groups that are written are
// claimed in the blob's record.
//
// Ordering, the heart of crash safety. Items arrive in the files' order
// (parents before the group below them: the decoder hands them on in that
// order) and are gathered into runs of up to 256 KiB of data and 16 KiB of
// parents, each written with one pwrite (a call per 16 KiB group and per
// 64-byte pair cost the receiver a fifth of its time). A group counts as held
// (groups(), missing(), completeness) from the moment its run is written;
// its parents' run is always written first. Groups are claimed only by
// flush(), which first writes out what is gathered; then, in durable mode,
// fdatasync of the data and outboard files; then the whole new record
// (records.hpp: sequence number, proven size, claimed groups, seal) is
// written with pwrite over the older of the blob's two record slots, and in
// durable mode fdatasync'ed. The newer record stays untouched meanwhile, so
// whatever instant a process dies at, the valid record with the highest
// sequence number only names groups whose data and parents were written
// before it was (a torn record fails its seal and the other slot counts; a
// blob whose first record was torn claims nothing). The page cache keeps the writes of a
// killed process; durable mode also survives power loss and kernel crashes.
// Groups written after the last flush are simply fetched again.
//
// (Slots written in place rather than a new file renamed over the old: on
// ext4 a rename over an existing file forces the new file's data out, some
// milliseconds each time.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "blake3/blake3.hpp"
#include "store/files.hpp"
#include "store/group_set.hpp"
#include "store/records.hpp"
#include "verified/chunk_ranges.hpp"
#include "verified/stream.hpp"

namespace zof::store {

// The file names of one blob inside the store's blobs directory.
struct BlobPaths {
  std::filesystem::path data;      // <hex>.data: complete data
  std::filesystem::path outboard;  // <hex>.obao: complete outboard (blobs of 2+ groups)
  std::filesystem::path ref;       // <hex>.ref: a complete blob kept in a file outside
  std::filesystem::path pdata;     // <hex>.pdata: partial data (sparse)
  std::filesystem::path poutboard; // <hex>.pobao: partial outboard
  std::filesystem::path record[2]; // <hex>.partial-a, -b: the partial blob's record slots

  static BlobPaths of(const std::filesystem::path& blobs_dir, const blake3::Hash& hash);
};

struct PartialOptions {
  bool durable = false;
  std::uint64_t flush_every = 0;  // verified bytes between automatic flushes; 0: only on flush()
};

class PartialBlob {
 public:
  // A new partial blob. Nothing reaches the disk before its first write, and
  // its first record comes with its first flush: a blob received in one go
  // (most small files) never needs one. Files that a crash leaves without a
  // record claim nothing, and the store removes them when it opens.
  static Result<std::shared_ptr<PartialBlob>> create(BlobPaths paths, PartialOptions options);
  // A partial blob found on disk. Claims that the files cannot back (a group
  // past the end of the data file, parents without an outboard file) are
  // dropped.
  static Result<std::shared_ptr<PartialBlob>> load(BlobPaths paths, PartialOptions options);

  const BlobPaths& paths() const { return paths_; }

  // Writes one verified item. Returns true when the blob just became
  // complete (every group written, size proven); the caller then finishes
  // it through finish().
  Result<bool> write(const verified::Item& item);
  // Claims every group written so far.
  Status flush();

  std::optional<std::uint64_t> proven_size() const;
  std::uint64_t present_bytes() const;
  GroupSet groups() const;
  // Groups still missing: up to the end when the size is proven, else open-ended.
  verified::ChunkRanges missing() const;
  bool is_complete() const;

  // Turns the files into those of a complete blob (rename outboard, rename
  // data, remove the record). Afterwards writes are ignored.
  Status finish();
  // Removes the files (record first); afterwards writes are ignored.
  Status remove();
  // Marks the blob as replaced by a complete one (its files are removed by
  // the caller); afterwards writes are ignored.
  void retire();

  std::mutex& mutex() const { return mu_; }

 private:
  PartialBlob(BlobPaths paths, PartialOptions options) : paths_(std::move(paths)), options_(std::move(options)) {}
  Status flush_locked();
  Status write_record_locked();
  bool complete_locked() const;
  std::uint64_t present_bytes_locked() const;
  Status open_files_locked();
  void close_locked();
  // Writes the gathered runs out (parents first) and counts their groups as held.
  Status drain_locked();
  bool gathered_completes_locked() const;

  BlobPaths paths_;
  PartialOptions options_;
  mutable std::mutex mu_;
  std::optional<std::uint64_t> size_;  // proven
  GroupSet groups_;
  Fd data_;
  Fd outboard_;
  Fd slots_[2];
  int current_ = -1;                   // slot of the newest valid record
  std::uint64_t seq_ = 0;              // its sequence number
  bool dirty_ = false;                 // writes since the last flush
  std::uint64_t unflushed_ = 0;        // group bytes since the last flush
  // Gathered, not yet written: a run of group data from data_at_ and the
  // groups in it that were not held before; a run of parent pairs from pairs_at_.
  Bytes data_run_;
  std::uint64_t data_at_ = 0;
  std::vector<std::uint64_t> run_groups_;
  Bytes pairs_run_;
  std::uint64_t pairs_at_ = 0;
  bool retired_ = false;
};

}  // namespace zof::store
