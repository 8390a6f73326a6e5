// A content-addressed blob store rooted in one directory: a sender's
// workspace, or one ticket's directory of the transfer cache.
//
// Blobs are named by their BLAKE3 root hash. A complete blob has its data
// (in the store, or kept in place in a file outside it) and its outboard, so
// any ranges of it can be served with proof. A partial blob is being
// received: its verified chunk groups are written into sparse files and
// claimed in a record (partial.hpp explains the write ordering that keeps a
// crash from ever claiming a byte that was not written and verified); when
// every group is there it becomes a complete blob like any other. Blobs stay
// as long as a tag names them: a named tag (persisted), a TempTag (held in
// memory) or an open writer; a tag in the hash-sequence format also keeps
// every blob the sequence lists. Garbage collection removes the rest, on
// request or at shutdown.
//
// Layout inside the root:
//   lock                  flock'ed by the process that has the store open
//   tags                  the named tags (JSON, replaced by rename)
//   blobs/<hex>.data      complete data              <hex>.obao  its outboard
//   blobs/<hex>.ref       a complete blob whose data is a file outside the
//                         store (reference import, or a received blob whose
//                         data file became its export), with its outboard
//   blobs/<hex>.pdata     partial data (sparse)      <hex>.pobao partial outboard
//   blobs/<hex>.partial-a the partial blob's record (two slots taking turns,
//   blobs/<hex>.partial-b the newest valid one counts): proven size, claimed groups
//   tmp/                  files being written (emptied at open)
// A "<hex>.data" always holds a complete blob: an import writes under tmp/
// and renames outboard then data into place; a partial blob renames its
// files last, after its final group, and drops its record afterwards.
// Reopening rebuilds everything from these names; stray files of
// interrupted steps are removed.
//
// Threads: every member may be called from any thread at once. The
// synchronous members block on disk I/O; the *_async forms run them on the
// blocking pool (base/async.hpp) and resume on the caller's executor.
// Progress callbacks run on the thread doing the work.
//
// Only the POSIX (Linux) file-system layer is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "blake3/blake3.hpp"
#include "verified/chunk_ranges.hpp"
#include "verified/stream.hpp"

namespace zof::store {

using blake3::Hash;

enum class BlobFormat : std::uint8_t {
  Raw,      // the bytes themselves
  HashSeq,  // a sequence of 32-byte hashes; a tag on it keeps them alive too
};

// A hash with the format to read it in.
struct Tag {
  Hash hash;
  BlobFormat format = BlobFormat::Raw;
  friend bool operator==(const Tag&, const Tag&) = default;
  friend auto operator<=>(const Tag&, const Tag&) = default;
};

namespace detail {
struct Protections;
struct BlobFiles;
}  // namespace detail

// Keeps its blob (and, for a hash sequence, what it lists) from garbage
// collection while it lives. Move-only; may outlive the store.
class TempTag {
 public:
  TempTag() = default;
  ~TempTag();
  TempTag(TempTag&& o) noexcept;
  TempTag& operator=(TempTag&& o) noexcept;
  TempTag(const TempTag&) = delete;
  TempTag& operator=(const TempTag&) = delete;

  const Hash& hash() const { return tag_.hash; }
  BlobFormat format() const { return tag_.format; }
  const Tag& tag() const { return tag_; }
  bool empty() const { return owner_ == nullptr; }

 private:
  friend class Store;
  TempTag(std::shared_ptr<detail::Protections> owner, Tag tag);
  void release();

  std::shared_ptr<detail::Protections> owner_;
  Tag tag_{};
};

struct StoreOptions {
  // fdatasync/fsync at every claim of a partial blob, its completion and
  // every tag change, so that these also survive a power loss or a kernel
  // crash (without it they survive the death of the process at any
  // instant, which needs no sync). Imports are never synced: they serve a
  // sender's workspace, which does not outlive its process.
  bool durable = false;
  // Garbage collection as part of shutdown(). Off by default: a receiver's
  // partial data is only kept by a tag, and a download that did not name
  // one would lose what it fetched at every shutdown.
  bool gc_on_shutdown = false;
  // A writer claims its groups after this many newly written bytes, besides
  // every flush() and the blob's completion.
  std::uint64_t flush_every = 32ull << 20;
  // Hashing threads of reference imports and large add_bytes (a copy import
  // hashes on one thread beside its copier); 0: one per core.
  unsigned import_threads = 0;
};

enum class ImportMode {
  Copy,       // the content is copied into the store while it is hashed
  Reference,  // the file stays where it is; serving checks it did not change
};

// Bytes hashed so far and the file's size.
using ImportProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Bytes written so far.
using ExportProgress = std::function<void(std::uint64_t written)>;

enum class BlobState { Missing, Partial, Complete };

struct BlobInfo {
  BlobState state = BlobState::Missing;
  std::optional<std::uint64_t> size;  // complete, or partial with a proven size
  std::uint64_t present = 0;          // verified bytes
  // The data is kept in a file outside the store. A referenced file that
  // changed, moved or went counts as Missing (with this still set): the
  // store no longer has those bytes, and a receiver fetches them again.
  bool reference = false;
};

// How an export put the blob into its new file.
enum class ExportedAs {
  Copy,  // a file of its own (reflink or written bytes)
  Link,  // the store's own data file under a second name (export_blob_linked)
};

struct GcResult {
  std::uint64_t removed = 0;  // blobs
  std::uint64_t bytes = 0;    // their sizes (partial: bytes present), not counting outboards
};

class Store;

// Random access to a complete blob's bytes.
class BlobReader {
 public:
  std::uint64_t size() const { return size_; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  friend class Store;
  std::shared_ptr<const detail::BlobFiles> files_;
  std::uint64_t size_ = 0;
};

// The verified-streaming response for some chunk groups of a blob (see
// verified/stream.hpp), read from the blob's files as it is pulled.
class BlobEncoder {
 public:
  std::uint64_t size() const { return size_; }
  std::uint64_t total_size() const { return encoder_->total_size(); }
  bool done() const { return encoder_->done(); }
  // verified::Encoder::next, reading the files (blocking).
  Result<std::size_t> next(std::span<std::uint8_t> out) { return encoder_->next(out); }
  Task<Result<std::size_t>> next_async(std::span<std::uint8_t> out);

 private:
  friend class Store;
  std::shared_ptr<const detail::BlobFiles> files_;
  std::uint64_t size_ = 0;
  std::unique_ptr<verified::Encoder> encoder_;
};

class PartialBlob;

// Writes what a verified-streaming decoder hands on into the store. The
// blob stays protected from garbage collection while the writer lives.
class BlobWriter {
 public:
  BlobWriter(BlobWriter&&) noexcept;
  BlobWriter& operator=(BlobWriter&&) noexcept;
  ~BlobWriter();  // flushes (claims what was written)

  const Hash& hash() const { return tag_.hash(); }
  // The proven size, to pass to the decoder as its known size.
  std::optional<std::uint64_t> known_size() const;
  // The chunk groups still missing (open-ended while the size is unproven).
  verified::ChunkRanges missing() const;
  bool complete() const;

  // One item from a decoder for this blob's hash (a verified::ItemSink).
  Status write(const verified::Item& item);
  verified::ItemSink sink() {
    return [this](const verified::Item& item) { return write(item); };
  }
  // decoder.feed(bytes) with this writer as its sink; blocking.
  Status feed(verified::Decoder& decoder, ByteSpan bytes);
  Task<Status> feed_async(verified::Decoder& decoder, ByteSpan bytes);
  // Claims every group written so far.
  Status flush();
  Task<Status> flush_async();

 private:
  friend class Store;
  BlobWriter() = default;
  std::shared_ptr<Store> store_;
  std::shared_ptr<PartialBlob> partial_;  // null once complete
  TempTag tag_;
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  // Opens the store in `root`, creating the directory layout when missing.
  // Opening a directory that this process already has open gives the same
  // store (with the options it was first opened with); another process's
  // open store is refused.
  static Result<std::shared_ptr<Store>> open(const std::filesystem::path& root, StoreOptions options = {});
  static Task<Result<std::shared_ptr<Store>>> open_async(std::filesystem::path root, StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& root() const;
  const StoreOptions& options() const;

  // Claims what every writer wrote, collects garbage when the options say
  // so, and closes the store: later calls fail. Idempotent.
  Status shutdown();
  Task<Status> shutdown_async();

  // --- Adding blobs ---------------------------------------------------------
  // Imports a regular file as a raw blob. Reference: one read pass that
  // hashes and builds the outboard. Copy: an in-kernel copy into the store,
  // hashed right behind it (copy_hash.hpp). Identical content is stored once.
  Result<TempTag> import_file(const std::filesystem::path& path, ImportMode mode, ImportProgress progress = {});
  Task<Result<TempTag>> import_file_async(std::filesystem::path path, ImportMode mode, ImportProgress progress = {});
  Result<TempTag> add_bytes(ByteSpan data);
  Task<Result<TempTag>> add_bytes_async(Bytes data);
  // Stores a sequence of 32-byte hashes; the tag keeps the listed blobs alive.
  Result<TempTag> add_hash_seq(ByteSpan hashes);
  Task<Result<TempTag>> add_hash_seq_async(Bytes hashes);

  // --- Tags -----------------------------------------------------------------
  // Named tags persist; names are UTF-8.
  Status set_tag(const std::string& name, const Tag& tag);
  Status delete_tag(const std::string& name);
  std::optional<Tag> get_tag(const std::string& name) const;
  std::map<std::string, Tag> tags() const;
  // A TempTag for any hash (present or not).
  TempTag temp_tag(const Tag& tag);

  // Removes every blob that no tag keeps alive.
  Result<GcResult> collect_garbage();
  Task<Result<GcResult>> collect_garbage_async();

  // --- Queries ----------------------------------------------------------------
  BlobInfo info(const Hash& hash) const;
  // Queries stat a referenced file (info() explains what a changed one is).
  // Verified bytes present: the size of a complete blob, the bytes of the
  // verified groups of a partial one, 0 for an unknown hash.
  std::uint64_t presence(const Hash& hash) const;
  // The chunk groups to fetch: none for a complete blob, everything for an
  // unknown one; open-ended while the size is unproven.
  verified::ChunkRanges missing_ranges(const Hash& hash) const;
  std::vector<Hash> list_complete() const;

  // --- Reading ----------------------------------------------------------------
  // A complete blob's bytes; fails for blobs larger than max_size.
  Result<Bytes> read_bytes(const Hash& hash, std::uint64_t max_size) const;
  Task<Result<Bytes>> read_bytes_async(Hash hash, std::uint64_t max_size) const;
  Result<BlobReader> open_reader(const Hash& hash) const;

  // The verified-streaming response for `requested` chunk groups. A
  // complete blob serves any ranges (a referenced file is checked first); a
  // partial one serves ranges it has entirely, once its size is proven.
  Result<BlobEncoder> encode(const Hash& hash, const verified::ChunkRanges& requested) const;
  // The chunk groups encode() can serve.
  verified::ChunkRanges servable_ranges(const Hash& hash) const;

  // --- Receiving --------------------------------------------------------------
  // A writer for the blob (creating it as a partial blob when unknown, or
  // when it was a reference whose file changed: that reference goes).
  Result<BlobWriter> begin_write(const Hash& hash);
  Task<Result<BlobWriter>> begin_write_async(Hash hash);

  // --- Export -------------------------------------------------------------------
  // Writes a complete blob into a new file at `target`, never replacing
  // anything there: a reflink where the file system offers one, else an
  // in-kernel copy, else reads and writes. The file is independent of the
  // store. A failed export removes the file it created.
  Status export_blob(const Hash& hash, const std::filesystem::path& target, ExportProgress progress = {}) const;
  Task<Status> export_blob_async(Hash hash, std::filesystem::path target, ExportProgress progress = {}) const;

  // Export without writing the bytes a second time (handover.cpp). A
  // complete blob in the store's own data file becomes the new file: a hard
  // link at `target` (never replacing anything), with the permission bits a
  // new file gets there. Until adopt_export the store and the new file share
  // one inode, so the caller either moves the file to its final place and
  // calls adopt_export, or removes it. Where a link cannot stand in for a
  // copy (another file system or mount, no links there, a folder whose
  // default ACL new files inherit, a partial blob, a reference, a data file
  // linked elsewhere already) this is export_blob: Copy.
  Result<ExportedAs> export_blob_linked(const Hash& hash, const std::filesystem::path& target,
                                        ExportProgress progress = {});
  Task<Result<ExportedAs>> export_blob_linked_async(Hash hash, std::filesystem::path target,
                                                    ExportProgress progress = {});
  // After export_blob_linked gave Link and the file reached `final_path`:
  // the store lets go of its data file and keeps the blob as a reference to
  // that file (persisted; used only while the file is unchanged). On
  // failure the store drops the blob instead, never the user's file: it does
  // not keep a data file that the user's file may share.
  Status adopt_export(const Hash& hash, const std::filesystem::path& final_path);
  Task<Status> adopt_export_async(Hash hash, std::filesystem::path final_path);

  // Internal (store_state.hpp).
  struct State;

 private:
  friend class BlobWriter;
  explicit Store(std::unique_ptr<State> state);
  Status finish_partial(const Hash& hash, const std::shared_ptr<PartialBlob>& partial);

  std::unique_ptr<State> st_;
};

}  // namespace zof::store
