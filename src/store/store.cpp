// Tags, queries, reading, serving and writing. Opening and recovery are in
// store_open.cpp, garbage collection in store_gc.cpp, imports in import.cpp,
// exports in export.cpp.
#include "store/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "base/diag.hpp"
#include "base/text.hpp"
#include "store/store_state.hpp"
#include "store/window_reader.hpp"
#include "verified/tree.hpp"

namespace zof::store {

using verified::ChunkRanges;

// --- Protections and TempTag ---------------------------------------------------

namespace detail {

// Several TempTags may hold the same tag, so holders are counted: with two of them the count is 2,
// the first release leaves 1 and the tag stays in snapshot(), the second brings it to 0 and
// remove() erases the entry.
void Protections::add(const Tag& tag) {
  std::lock_guard lock(mu);
  ++counts[tag];
}

void Protections::remove(const Tag& tag) {
  std::lock_guard lock(mu);
  auto it = counts.find(tag);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

std::vector<Tag> Protections::snapshot() {
  std::lock_guard lock(mu);
  std::vector<Tag> out;
  for (const auto& [tag, n] : counts) out.push_back(tag);
  return out;
}

}  // namespace detail

// Shares ownership of the counts, so a tag can outlive the store that made it. Releasing takes
// only the mutex in Protections, not the store's.
TempTag::TempTag(std::shared_ptr<detail::Protections> owner, Tag tag) : owner_(std::move(owner)), tag_(tag) {
  owner_->add(tag_);
}
TempTag::~TempTag() { release(); }
TempTag::TempTag(TempTag&& o) noexcept : owner_(std::move(o.owner_)), tag_(o.tag_) {}
TempTag& TempTag::operator=(TempTag&& o) noexcept {
  // Without this test, assigning a tag to itself would release its own protection and then move an
  // empty owner into place.
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
    tag_ = o.tag_;
  }
  return *this;
}
void TempTag::release() {
  if (owner_) owner_->remove(tag_);
  owner_.reset();
}

// --- State helpers -------------------------------------------------------------

std::filesystem::path Store::State::temp_path(std::string_view what) {
  return tmp_dir / str_cat(what, "-", ::getpid(), "-", ++temp_counter);
}

Status Store::State::check_open() const {
  if (closed) return Error("the store is shut down");
  return ok();
}

TempTag Store::State::protect(const Tag& tag) { return TempTag(protections, tag); }

PartialOptions Store::State::partial_options(const Hash& hash) const {
  PartialOptions o;
  o.durable = options.durable;
  o.flush_every = options.flush_every;
  return o;
}

// Opens first and then compares the identity through the descriptor, so the file that was checked
// is the one the caller reads, even if the path comes to name another file in between. A file that
// cannot be opened is reported as changed, with the cause attached.
Result<Fd> open_referenced(const RefRecord& ref) {
  const std::string changed = str_cat("the file '", ref.path.string(),
                                      "' has changed since it was shared (its size, time stamps or identity "
                                      "differ); share it again");
  auto fd = open_file(ref.path, O_RDONLY);
  if (!fd.ok()) return Error(changed, fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return os_error("cannot stat", ref.path, errno);
  if (identity_of(st) != ref.identity) return Error(changed);
  return std::move(fd).value();
}

bool reference_current(const RefRecord& ref) {
  struct stat st {};
  return ::stat(ref.path.c_str(), &st) == 0 && identity_of(st) == ref.identity;
}

// --- Tags ------------------------------------------------------------------------

Status Store::set_tag(const std::string& name, const Tag& tag) {
  if (!is_valid_utf8(name)) return Error("a tag name must be UTF-8");
  std::lock_guard lock(st_->mu);
  ZOF_CHECK(st_->check_open());
  // The change is made on a copy and saved before the copy replaces the map, so a failed save
  // leaves the tags in memory as they were. The lock is held throughout, or two changes at once
  // could each save a copy without the other's.
  auto next = st_->tags;
  next[name] = tag;
  ZOF_CHECK(save_tags(next, st_->tags_path, st_->temp_path("tags"), st_->options.durable));
  st_->tags = std::move(next);
  return ok();
}

Status Store::delete_tag(const std::string& name) {
  std::lock_guard lock(st_->mu);
  ZOF_CHECK(st_->check_open());
  auto next = st_->tags;
  if (next.erase(name) == 0) return ok();
  ZOF_CHECK(save_tags(next, st_->tags_path, st_->temp_path("tags"), st_->options.durable));
  st_->tags = std::move(next);
  return ok();
}

std::optional<Tag> Store::get_tag(const std::string& name) const {
  std::lock_guard lock(st_->mu);
  auto it = st_->tags.find(name);
  if (it == st_->tags.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, Tag> Store::tags() const {
  std::lock_guard lock(st_->mu);
  return st_->tags;
}

TempTag Store::temp_tag(const Tag& tag) {
  std::lock_guard lock(st_->mu);
  return st_->protect(tag);
}

// --- Queries -----------------------------------------------------------------------

BlobInfo Store::info(const Hash& hash) const {
  BlobInfo out;
  std::optional<RefRecord> ref;
  {
    std::lock_guard lock(st_->mu);
    auto it = st_->blobs.find(hash);
    if (it == st_->blobs.end()) return out;
    if (const auto* c = std::get_if<CompleteBlob>(&it->second)) {
      out.state = BlobState::Complete;
      out.size = c->size;
      out.present = c->size;
      out.reference = c->ref.has_value();
      ref = c->ref;
    } else {
      const auto& p = std::get<std::shared_ptr<PartialBlob>>(it->second);
      out.state = BlobState::Partial;
      out.size = p->proven_size();
      out.present = p->present_bytes();
    }
  }
  // Checked outside the lock: the file may be on a slow disk.
  if (ref && !reference_current(*ref)) {
    // The size and state filled in above no longer hold; the flag alone stays set, which tells
    // this case from a hash the store does not know.
    out = BlobInfo{};
    out.reference = true;
  }
  return out;
}

std::uint64_t Store::presence(const Hash& hash) const { return info(hash).present; }

ChunkRanges Store::missing_ranges(const Hash& hash) const {
  std::optional<RefRecord> ref;
  {
    std::lock_guard lock(st_->mu);
    auto it = st_->blobs.find(hash);
    if (it == st_->blobs.end()) return ChunkRanges::all();
    // Takes the partial blob's mutex while the store's is held. The other methods here keep that
    // order; taking the store's mutex from inside a partial blob could deadlock.
    if (const auto* p = std::get_if<std::shared_ptr<PartialBlob>>(&it->second)) return (*p)->missing();
    ref = std::get<CompleteBlob>(it->second).ref;
  }
  if (ref && !reference_current(*ref)) return ChunkRanges::all();
  return {};
}

std::vector<Hash> Store::list_complete() const {
  std::lock_guard lock(st_->mu);
  std::vector<Hash> out;
  for (const auto& [hash, entry] : st_->blobs) {
    if (std::holds_alternative<CompleteBlob>(entry)) out.push_back(hash);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// --- Reading and serving -------------------------------------------------------

Result<std::shared_ptr<detail::BlobFiles>> open_complete(const BlobPaths& p, const CompleteBlob& c) {
  auto files = std::make_shared<detail::BlobFiles>();
  if (c.ref) {
    ZOF_TRY(files->data, open_referenced(*c.ref));
    files->data_path = c.ref->path;
    files->identity = c.ref->identity;
  } else {
    ZOF_TRY(files->data, open_file(p.data, O_RDONLY));
    files->data_path = p.data;
  }
  // The outboard lies in the store's directory even when the data is a file outside. A blob of one
  // group has none, as PartialBlob::finish() removes it, so its descriptor stays empty.
  if (verified::group_count(c.size) > 1) {
    ZOF_TRY(files->outboard, open_file(p.outboard, O_RDONLY));
    files->outboard_path = p.outboard;
  }
  return files;
}

namespace {

// Sixteen groups of data, a thousand parent pairs.
constexpr std::size_t kDataWindow = 256 * 1024;
constexpr std::size_t kOutboardWindow = 64 * 1024;

verified::ReadAt windowed_reader_of(const Fd& fd, const std::filesystem::path& path, std::uint64_t file_len,
                                    std::size_t window) {
  if (!fd) return verified::memory_reader({});
  return window_reader(fd.get(), path, file_len, window);
}

std::string missing_message(const Hash& hash) { return str_cat("blob ", hash.to_hex(), " is not in the store"); }
std::string incomplete_message(const Hash& hash) { return str_cat("blob ", hash.to_hex(), " is not complete"); }

}  // namespace

Status BlobReader::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Subtracting avoids the overflow that offset + out.size() could have: with 100 bytes in the
  // blob, 20 bytes at 90 fail since 20 > 10, while an empty read at 100 passes.
  if (offset > size_ || out.size() > size_ - offset) {
    return Error(str_cat("read of ", out.size(), " bytes at ", offset, " is past the blob's end (", size_, " bytes)"));
  }
  return pread_all(files_->data.get(), out, offset, files_->data_path);
}

Result<BlobReader> Store::open_reader(const Hash& hash) const {
  // The files are opened under the lock, because finish_partial() renames them and changes the
  // entry under it too. Afterwards the reader depends only on its descriptors, not on the names.
  std::lock_guard lock(st_->mu);
  ZOF_CHECK(st_->check_open());
  auto it = st_->blobs.find(hash);
  if (it == st_->blobs.end()) return Error(missing_message(hash));
  const auto* c = std::get_if<CompleteBlob>(&it->second);
  if (c == nullptr) return Error(incomplete_message(hash));
  BlobReader r;
  ZOF_TRY(r.files_, open_complete(st_->paths(hash), *c));
  r.size_ = c->size;
  return r;
}

Result<Bytes> Store::read_bytes(const Hash& hash, std::uint64_t max_size) const {
  ZOF_TRY(BlobReader r, open_reader(hash));
  if (r.size() > max_size) {
    return Error(str_cat("blob ", hash.to_hex(), " has ", r.size(), " bytes, more than the ", max_size, " allowed"));
  }
  Bytes out(static_cast<std::size_t>(r.size()));
  ZOF_CHECK(r.read_at(0, out));
  return out;
}

Task<Result<Bytes>> Store::read_bytes_async(Hash hash, std::uint64_t max_size) const {
  // The coroutine holds its own reference, so the store lives until the blocking read is done even
  // if the caller drops it; hash is taken by value for the same reason.
  auto self = shared_from_this();
  auto task = run_blocking([self, hash, max_size] { return self->read_bytes(hash, max_size); });
  auto result = co_await std::move(task);
  co_return result;
}

Result<BlobEncoder> Store::encode(const Hash& hash, const ChunkRanges& requested) const {
  std::lock_guard lock(st_->mu);
  ZOF_CHECK(st_->check_open());
  auto it = st_->blobs.find(hash);
  if (it == st_->blobs.end()) return Error(missing_message(hash));
  const BlobPaths p = st_->paths(hash);
  std::shared_ptr<detail::BlobFiles> files;
  std::uint64_t size = 0;
  if (const auto* c = std::get_if<CompleteBlob>(&it->second)) {
    ZOF_TRY(files, open_complete(p, *c));
    size = c->size;
  } else {
    const auto& partial = std::get<std::shared_ptr<PartialBlob>>(it->second);
    const auto proven = partial->proven_size();
    if (!proven) return Error(str_cat("blob ", hash.to_hex(), " has no proven size yet"));
    size = *proven;
    // A group enters this set only after its pwrite returned, so what it names can be read through
    // the new descriptors below, flushed or not. One lacking group refuses the whole request
    // before anything is encoded.
    const GroupSet groups = partial->groups();
    for (const auto& r : verified::effective_ranges(size, requested).ranges()) {
      if (!groups.contains_all(r.start, r.end)) {
        return Error(str_cat("blob ", hash.to_hex(), " does not have all the requested chunk groups"));
      }
    }
    files = std::make_shared<detail::BlobFiles>();
    // If the blob is finished later, the rename leaves this descriptor on the same file, so an
    // encoder in use reads on.
    ZOF_TRY(files->data, open_file(p.pdata, O_RDONLY));
    files->data_path = p.pdata;
    if (verified::group_count(size) > 1) {
      ZOF_TRY(files->outboard, open_file(p.poutboard, O_RDONLY));
      files->outboard_path = p.poutboard;
    }
  }
  BlobEncoder enc;
  enc.size_ = size;
  // The readers hold plain descriptor numbers, so files_ has to live as long as the encoder, and
  // files may be moved into it only after these arguments have used it.
  enc.encoder_ = std::make_unique<verified::Encoder>(
      size, requested, windowed_reader_of(files->data, files->data_path, size, kDataWindow),
      windowed_reader_of(files->outboard, files->outboard_path, verified::outboard_size(size), kOutboardWindow));
  enc.files_ = std::move(files);
  return enc;
}

ChunkRanges Store::servable_ranges(const Hash& hash) const {
  std::optional<RefRecord> ref;
  std::uint64_t size = 0;
  {
    std::lock_guard lock(st_->mu);
    auto it = st_->blobs.find(hash);
    if (it == st_->blobs.end()) return {};
    if (const auto* p = std::get_if<std::shared_ptr<PartialBlob>>(&it->second)) {
      if (!(*p)->proven_size()) return {};
      return (*p)->groups().to_ranges();
    }
    const auto& c = std::get<CompleteBlob>(it->second);
    ref = c.ref;
    size = c.size;
  }
  if (ref && !reference_current(*ref)) return {};
  return ChunkRanges::range(0, verified::group_count(size));
}

// The blocking call uses this encoder and the caller's buffer directly. Both must stay in place,
// with no other call to next(), until the task is done.
Task<Result<std::size_t>> BlobEncoder::next_async(std::span<std::uint8_t> out) {
  auto task = run_blocking([this, out] { return next(out); });
  auto result = co_await std::move(task);
  co_return result;
}

// --- Receiving ----------------------------------------------------------------------

Result<BlobWriter> Store::begin_write(const Hash& hash) {
  std::lock_guard lock(st_->mu);
  ZOF_CHECK(st_->check_open());
  BlobWriter w;
  w.store_ = shared_from_this();
  auto it = st_->blobs.find(hash);
  if (it != st_->blobs.end()) {
    // A reference whose file changed, moved or went holds nothing any more:
    // it goes, and the blob is received anew.
    const auto* c = std::get_if<CompleteBlob>(&it->second);
    if (c != nullptr && c->ref && !reference_current(*c->ref)) {
      // c points into the map entry, so it must be used before the erase. If the removal fails,
      // the entry stays.
      ZOF_CHECK(remove_complete_files(st_->paths(hash), *c));
      st_->blobs.erase(it);
      it = st_->blobs.end();
    }
  }
  if (it == st_->blobs.end()) {
    ZOF_TRY(auto partial, PartialBlob::create(st_->paths(hash), st_->partial_options(hash)));
    it = st_->blobs.emplace(hash, partial).first;
  }
  // A second writer for the same hash shares the one PartialBlob, whose mutex puts their writes in
  // turn. For a blob already complete partial_ stays null, and write() then ignores its items.
  if (auto* p = std::get_if<std::shared_ptr<PartialBlob>>(&it->second)) w.partial_ = *p;
  w.tag_ = st_->protect(Tag{hash, BlobFormat::Raw});
  return w;
}

Task<Result<BlobWriter>> Store::begin_write_async(Hash hash) {
  auto self = shared_from_this();
  auto task = run_blocking([self, hash] { return self->begin_write(hash); });
  auto result = co_await std::move(task);
  co_return result;
}

Status Store::finish_partial(const Hash& hash, const std::shared_ptr<PartialBlob>& partial) {
  // PartialBlob::write() can return true to two writers of the same blob. Under this lock the
  // first one finishes it; the second finds a CompleteBlob in the entry and returns without
  // touching the files.
  std::lock_guard lock(st_->mu);
  auto it = st_->blobs.find(hash);
  if (it == st_->blobs.end()) return ok();
  auto* p = std::get_if<std::shared_ptr<PartialBlob>>(&it->second);
  if (p == nullptr || *p != partial) return ok();  // already completed or replaced
  const auto size = partial->proven_size();
  ZOF_CHECK(partial->finish());
  it->second = CompleteBlob{*size, std::nullopt};
  return ok();
}

BlobWriter::BlobWriter(BlobWriter&&) noexcept = default;
BlobWriter& BlobWriter::operator=(BlobWriter&& o) noexcept {
  if (this != &o) {
    if (partial_) (void)partial_->flush();
    store_ = std::move(o.store_);
    partial_ = std::move(o.partial_);
    tag_ = std::move(o.tag_);
  }
  return *this;
}

// Claims what arrived before the writer went, so that a later transfer can resume from there
// instead of fetching it again. A destructor cannot return the error, so it is logged.
BlobWriter::~BlobWriter() {
  if (partial_) {
    if (auto s = partial_->flush(); !s.ok()) diagf("store: ", s.error().to_string());
  }
}

std::optional<std::uint64_t> BlobWriter::known_size() const {
  if (partial_) {
    if (auto s = partial_->proven_size()) return s;
  }
  return store_->info(hash()).size;
}

// Asks the store, since partial_ is null after this writer completed the blob, and another writer
// may have completed it as well.
ChunkRanges BlobWriter::missing() const { return store_->missing_ranges(hash()); }

bool BlobWriter::complete() const { return store_->info(hash()).state == BlobState::Complete; }

Status BlobWriter::write(const verified::Item& item) {
  if (!partial_) return ok();
  // The partial blob's mutex is free again when write() returns, so finish_partial() can take the
  // store's first and then the blob's. If finishing fails, partial_ is kept.
  ZOF_TRY(bool finished, partial_->write(item));
  if (finished) {
    ZOF_CHECK(store_->finish_partial(hash(), partial_));
    partial_.reset();
  }
  return ok();
}

Status BlobWriter::feed(verified::Decoder& decoder, ByteSpan bytes) {
  return decoder.feed(bytes, [this](const verified::Item& item) { return write(item); });
}

// Unlike begin_write_async(), this keeps nothing alive: the writer, the decoder and the bytes must
// stay valid until the task is done, and calls must not overlap, as they would share the decoder's
// state.
Task<Status> BlobWriter::feed_async(verified::Decoder& decoder, ByteSpan bytes) {
  auto task = run_blocking([this, &decoder, bytes] { return feed(decoder, bytes); });
  auto result = co_await std::move(task);
  co_return result;
}

Status BlobWriter::flush() { return partial_ ? partial_->flush() : ok(); }

// Goes through run_blocking because a flush in durable mode waits for the disk; the writer must
// not be moved or destroyed meanwhile.
Task<Status> BlobWriter::flush_async() {
  auto task = run_blocking([this] { return flush(); });
  auto result = co_await std::move(task);
  co_return result;
}

}  // namespace zof::store
