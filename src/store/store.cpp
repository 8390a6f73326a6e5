// Opening, tags, queries, reading, serving, writing and garbage collection.
// Imports are in import.cpp, exports in export.cpp.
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

TempTag::TempTag(std::shared_ptr<detail::Protections> owner, Tag tag) : owner_(std::move(owner)), tag_(tag) {
  owner_->add(tag_);
}
TempTag::~TempTag() { release(); }
TempTag::TempTag(TempTag&& o) noexcept : owner_(std::move(o.owner_)), tag_(o.tag_) {}
TempTag& TempTag::operator=(TempTag&& o) noexcept {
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

// --- Opening -------------------------------------------------------------------

namespace {

// Stores open in this process, by canonical root.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::pair<std::weak_ptr<Store>, const void*>> open;
};
Registry& registry() {
  static Registry r;
  return r;
}

struct Found {
  std::set<std::string> exts;
};

bool parse_blob_name(const std::string& name, Hash& hash, std::string& ext) {
  const auto dot = name.find('.');
  if (dot != 64) return false;
  auto h = Hash::from_hex(std::string_view(name).substr(0, 64));
  if (!h.ok() || h->to_hex() != std::string_view(name).substr(0, 64)) return false;
  hash = *h;
  ext = name.substr(65);
  return true;
}

// What a blob's files say it is; leftovers of interrupted steps go.
void load_blob(Store::State& st, const Hash& hash, const std::set<std::string>& exts) {
  const BlobPaths p = st.paths(hash);
  auto has = [&](const char* e) { return exts.count(e) != 0; };
  auto remove_all = [&](std::initializer_list<const std::filesystem::path*> files) {
    for (const auto* f : files) {
      if (auto s = remove_file(*f); !s.ok()) diagf("store: ", s.error().to_string());
    }
  };
  auto outboard_ok = [&](std::uint64_t size) {
    const std::uint64_t want = verified::outboard_size(size);
    if (want == 0) return true;
    struct stat ob {};
    return ::stat(p.outboard.c_str(), &ob) == 0 && static_cast<std::uint64_t>(ob.st_size) == want;
  };

  if (has("data")) {
    struct stat s {};
    const bool ok = ::stat(p.data.c_str(), &s) == 0 && outboard_ok(static_cast<std::uint64_t>(s.st_size));
    remove_all({&p.record[0], &p.record[1], &p.pdata, &p.poutboard, &p.ref});
    if (!ok) {
      diagf("store: blob ", hash.to_hex(), " has no usable outboard; removed");
      remove_all({&p.data, &p.outboard});
      return;
    }
    st.blobs[hash] = CompleteBlob{static_cast<std::uint64_t>(s.st_size), std::nullopt};
    return;
  }
  if (has("ref")) {
    remove_all({&p.record[0], &p.record[1], &p.pdata, &p.poutboard});
    auto raw = read_small_file(p.ref, 1 << 20);
    auto ref = raw.ok() ? decode_ref_record(*raw) : Result<RefRecord>(raw.error());
    if (!ref.ok() || !outboard_ok(ref->identity.size)) {
      diagf("store: reference of blob ", hash.to_hex(), " is unusable; removed");
      remove_all({&p.ref, &p.outboard});
      return;
    }
    const std::uint64_t size = ref->identity.size;
    st.blobs[hash] = CompleteBlob{size, std::move(ref).value()};
    return;
  }
  if (has("partial-a") || has("partial-b")) {
    auto partial = PartialBlob::load(p, st.partial_options(hash));
    if (!partial.ok()) {
      diagf("store: partial blob ", hash.to_hex(), " is unreadable (", partial.error().to_string(), "); removed");
      remove_all({&p.record[0], &p.record[1], &p.pdata, &p.poutboard, &p.outboard});
      return;
    }
    st.blobs[hash] = std::move(partial).value();
    return;
  }
  remove_all({&p.outboard, &p.pdata, &p.poutboard});
}

Status scan(Store::State& st) {
  std::error_code ec;
  std::map<Hash, std::set<std::string>> found;
  for (std::filesystem::directory_iterator it(st.blobs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    Hash hash;
    std::string ext;
    if (parse_blob_name(it->path().filename().string(), hash, ext)) found[hash].insert(ext);
  }
  if (ec) return os_error("cannot list", st.blobs_dir, ec.value());
  for (const auto& [hash, exts] : found) load_blob(st, hash, exts);
  return ok();
}

Status empty_tmp(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::filesystem::remove_all(it->path(), ec);
    if (ec) return os_error("cannot remove", it->path(), ec.value());
  }
  if (ec) return os_error("cannot list", dir, ec.value());
  return ok();
}

Result<std::unique_ptr<Store::State>> open_state(const std::filesystem::path& root, const StoreOptions& options,
                                                 const std::string& key) {
  auto st = std::make_unique<Store::State>();
  st->root = root;
  st->blobs_dir = root / "blobs";
  st->tmp_dir = root / "tmp";
  st->tags_path = root / "tags";
  st->registry_key = key;
  st->options = options;
  std::error_code ec;
  for (const auto* dir : {&st->blobs_dir, &st->tmp_dir}) {
    std::filesystem::create_directories(*dir, ec);
    if (ec) return os_error("cannot create", *dir, ec.value());
  }
  ZOF_TRY(st->lock, open_file(root / "lock", O_RDWR | O_CREAT));
  if (::flock(st->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error(str_cat("the store in '", root.string(), "' is in use by another process"));
    return os_error("cannot lock", root / "lock", errno);
  }
  ZOF_CHECK(empty_tmp(st->tmp_dir));
  if (file_exists(st->tags_path)) {
    ZOF_TRY(st->tags, load_tags(st->tags_path));
  }
  ZOF_CHECK(scan(*st));
  return st;
}

}  // namespace

Store::Store(std::unique_ptr<State> state) : st_(std::move(state)) {}

Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& root, StoreOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return os_error("cannot create", root, ec.value());
  const std::filesystem::path canon = std::filesystem::canonical(root, ec);
  if (ec) return os_error("cannot resolve", root, ec.value());
  const std::string key = canon.string();
  Registry& reg = registry();
  for (;;) {
    std::unique_lock lock(reg.mu);
    auto it = reg.open.find(key);
    if (it != reg.open.end()) {
      if (auto live = it->second.first.lock()) return live;
      // Its last owner is closing it right now; the entry goes when it is closed.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ZOF_TRY(auto state, open_state(canon, options, key).context(str_cat("cannot open the store in '", root.string(), "'")));
    std::shared_ptr<Store> store(new Store(std::move(state)));
    reg.open[key] = {store, store.get()};
    return store;
  }
}

Task<Result<std::shared_ptr<Store>>> Store::open_async(std::filesystem::path root, StoreOptions options) {
  auto task = run_blocking([root = std::move(root), options] { return open(root, options); });
  // Tasks are awaited as named locals: GCC 12 mishandles temporaries inside
  // co_await expressions (destroying some twice).
  auto result = co_await std::move(task);
  co_return result;
}

namespace {
void unregister(const std::string& key, const void* store) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.open.find(key);
  if (it != reg.open.end() && it->second.second == store) reg.open.erase(it);
}
}  // namespace

Store::~Store() {
  {
    std::lock_guard lock(st_->mu);
    if (!st_->closed) {
      for (auto& [hash, entry] : st_->blobs) {
        if (auto* p = std::get_if<std::shared_ptr<PartialBlob>>(&entry)) {
          if (auto s = (*p)->flush(); !s.ok()) diagf("store: ", s.error().to_string());
        }
      }
    }
    st_->lock.reset();
  }
  unregister(st_->registry_key, this);
}

const std::filesystem::path& Store::root() const { return st_->root; }
const StoreOptions& Store::options() const { return st_->options; }

Status Store::shutdown() {
  {
    std::unique_lock lock(st_->mu);
    if (st_->closed) return ok();
    std::optional<Error> first;
    for (auto& [hash, entry] : st_->blobs) {
      if (auto* p = std::get_if<std::shared_ptr<PartialBlob>>(&entry)) {
        if (auto s = (*p)->flush(); !s.ok() && !first) first = std::move(s).error();
      }
    }
    lock.unlock();
    if (st_->options.gc_on_shutdown) {
      if (auto gc = collect_garbage(); !gc.ok() && !first) first = std::move(gc).error();
    }
    lock.lock();
    st_->closed = true;
    st_->lock.reset();
    if (first) {
      unregister(st_->registry_key, this);
      return std::move(*first);
    }
  }
  unregister(st_->registry_key, this);
  return ok();
}

Task<Status> Store::shutdown_async() {
  auto self = shared_from_this();
  auto task = run_blocking([self] { return self->shutdown(); });
  auto result = co_await std::move(task);
  co_return result;
}

// --- Tags ------------------------------------------------------------------------

Status Store::set_tag(const std::string& name, const Tag& tag) {
  if (!is_valid_utf8(name)) return Error("a tag name must be UTF-8");
  std::lock_guard lock(st_->mu);
  ZOF_CHECK(st_->check_open());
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
  std::lock_guard lock(st_->mu);
  BlobInfo out;
  auto it = st_->blobs.find(hash);
  if (it == st_->blobs.end()) return out;
  if (const auto* c = std::get_if<CompleteBlob>(&it->second)) {
    out.state = BlobState::Complete;
    out.size = c->size;
    out.present = c->size;
    out.reference = c->ref.has_value();
  } else {
    const auto& p = std::get<std::shared_ptr<PartialBlob>>(it->second);
    out.state = BlobState::Partial;
    out.size = p->proven_size();
    out.present = p->present_bytes();
  }
  return out;
}

std::uint64_t Store::presence(const Hash& hash) const { return info(hash).present; }

ChunkRanges Store::missing_ranges(const Hash& hash) const {
  std::lock_guard lock(st_->mu);
  auto it = st_->blobs.find(hash);
  if (it == st_->blobs.end()) return ChunkRanges::all();
  if (std::holds_alternative<CompleteBlob>(it->second)) return {};
  return std::get<std::shared_ptr<PartialBlob>>(it->second)->missing();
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

namespace {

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
  if (verified::group_count(c.size) > 1) {
    ZOF_TRY(files->outboard, open_file(p.outboard, O_RDONLY));
    files->outboard_path = p.outboard;
  }
  return files;
}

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
  if (offset > size_ || out.size() > size_ - offset) {
    return Error(str_cat("read of ", out.size(), " bytes at ", offset, " is past the blob's end (", size_, " bytes)"));
  }
  return pread_all(files_->data.get(), out, offset, files_->data_path);
}

Result<BlobReader> Store::open_reader(const Hash& hash) const {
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
    const GroupSet groups = partial->groups();
    for (const auto& r : verified::effective_ranges(size, requested).ranges()) {
      if (!groups.contains_all(r.start, r.end)) {
        return Error(str_cat("blob ", hash.to_hex(), " does not have all the requested chunk groups"));
      }
    }
    files = std::make_shared<detail::BlobFiles>();
    ZOF_TRY(files->data, open_file(p.pdata, O_RDONLY));
    files->data_path = p.pdata;
    if (verified::group_count(size) > 1) {
      ZOF_TRY(files->outboard, open_file(p.poutboard, O_RDONLY));
      files->outboard_path = p.poutboard;
    }
  }
  BlobEncoder enc;
  enc.size_ = size;
  enc.encoder_ = std::make_unique<verified::Encoder>(
      size, requested, windowed_reader_of(files->data, files->data_path, size, kDataWindow),
      windowed_reader_of(files->outboard, files->outboard_path, verified::outboard_size(size), kOutboardWindow));
  enc.files_ = std::move(files);
  return enc;
}

ChunkRanges Store::servable_ranges(const Hash& hash) const {
  std::lock_guard lock(st_->mu);
  auto it = st_->blobs.find(hash);
  if (it == st_->blobs.end()) return {};
  if (const auto* c = std::get_if<CompleteBlob>(&it->second)) {
    return ChunkRanges::range(0, verified::group_count(c->size));
  }
  const auto& partial = std::get<std::shared_ptr<PartialBlob>>(it->second);
  if (!partial->proven_size()) return {};
  return partial->groups().to_ranges();
}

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
  if (it == st_->blobs.end()) {
    ZOF_TRY(auto partial, PartialBlob::create(st_->paths(hash), st_->partial_options(hash)));
    it = st_->blobs.emplace(hash, partial).first;
  }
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

ChunkRanges BlobWriter::missing() const { return store_->missing_ranges(hash()); }

bool BlobWriter::complete() const { return store_->info(hash()).state == BlobState::Complete; }

Status BlobWriter::write(const verified::Item& item) {
  if (!partial_) return ok();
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

Task<Status> BlobWriter::feed_async(verified::Decoder& decoder, ByteSpan bytes) {
  auto task = run_blocking([this, &decoder, bytes] { return feed(decoder, bytes); });
  auto result = co_await std::move(task);
  co_return result;
}

Status BlobWriter::flush() { return partial_ ? partial_->flush() : ok(); }

Task<Status> BlobWriter::flush_async() {
  auto task = run_blocking([this] { return flush(); });
  auto result = co_await std::move(task);
  co_return result;
}

// --- Garbage collection -------------------------------------------------------------

namespace {

// The hashes a hash sequence lists, as far as the store has it.
std::vector<Hash> children_of(const Store::State& st, const Hash& hash) {
  std::vector<Hash> out;
  auto it = st.blobs.find(hash);
  if (it == st.blobs.end()) return out;
  auto add_from = [&](int fd, const std::filesystem::path& path, std::uint64_t offset, std::uint64_t len) {
    Bytes buf(static_cast<std::size_t>(len));
    if (auto s = pread_all(fd, buf, offset, path); !s.ok()) {
      diagf("store: cannot read hash sequence ", hash.to_hex(), ": ", s.error().to_string());
      return;
    }
    for (std::size_t i = 0; i + 32 <= buf.size(); i += 32) {
      Hash h;
      std::memcpy(h.data(), buf.data() + i, 32);
      out.push_back(h);
    }
  };
  const BlobPaths p = st.paths(hash);
  if (const auto* c = std::get_if<CompleteBlob>(&it->second)) {
    auto files = open_complete(p, *c);
    if (!files.ok()) {
      diagf("store: cannot read hash sequence ", hash.to_hex(), ": ", files.error().to_string());
      return out;
    }
    add_from((*files)->data.get(), (*files)->data_path, 0, c->size - c->size % 32);
    return out;
  }
  // A partial sequence keeps what its verified groups list (a group holds
  // whole hashes: 16 KiB is a multiple of 32).
  const auto& partial = std::get<std::shared_ptr<PartialBlob>>(it->second);
  auto fd = open_file(p.pdata, O_RDONLY);
  if (!fd.ok()) return out;
  const auto size = partial->proven_size();
  for (const auto& run : partial->groups().runs()) {
    const std::uint64_t start = run.start * verified::kGroupLen;
    std::uint64_t end = run.end * verified::kGroupLen;
    if (size) end = std::min(end, *size);
    if (end > start) add_from(fd->get(), p.pdata, start, (end - start) - (end - start) % 32);
  }
  return out;
}

Status remove_blob(const Store::State& st, const Hash& hash, const Entry& entry) {
  const BlobPaths p = st.paths(hash);
  if (const auto* c = std::get_if<CompleteBlob>(&entry)) {
    // The name that makes it complete goes first.
    ZOF_CHECK(remove_file(c->ref ? p.ref : p.data));
    return remove_file(p.outboard);
  }
  return std::get<std::shared_ptr<PartialBlob>>(entry)->remove();
}

}  // namespace

Result<GcResult> Store::collect_garbage() {
  std::lock_guard lock(st_->mu);
  ZOF_CHECK(st_->check_open());
  std::vector<Tag> roots = st_->protections->snapshot();
  for (const auto& [name, tag] : st_->tags) roots.push_back(tag);
  std::set<Hash> live;
  for (const Tag& t : roots) {
    live.insert(t.hash);
    if (t.format == BlobFormat::HashSeq) {
      for (const Hash& h : children_of(*st_, t.hash)) live.insert(h);
    }
  }
  GcResult result;
  for (auto it = st_->blobs.begin(); it != st_->blobs.end();) {
    if (live.count(it->first) != 0) {
      ++it;
      continue;
    }
    const std::uint64_t bytes = std::holds_alternative<CompleteBlob>(it->second)
                                    ? std::get<CompleteBlob>(it->second).size
                                    : std::get<std::shared_ptr<PartialBlob>>(it->second)->present_bytes();
    ZOF_CHECK(remove_blob(*st_, it->first, it->second));
    result.removed += 1;
    result.bytes = sat_add(result.bytes, bytes);
    it = st_->blobs.erase(it);
  }
  return result;
}

Task<Result<GcResult>> Store::collect_garbage_async() {
  auto self = shared_from_this();
  auto task = run_blocking([self] { return self->collect_garbage(); });
  auto result = co_await std::move(task);
  co_return result;
}

}  // namespace zof::store
