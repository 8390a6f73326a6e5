// Opening a store: one open store per root in a process, the scan that
// finds every blob on disk and recovers partial ones, leftovers of tmp/
// removed; and the store's clean shutdown.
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
#include "verified/tree.hpp"

namespace zof::store {

// --- Opening -------------------------------------------------------------------

namespace {

// Stores open in this process, by canonical root.
struct Registry {
  std::mutex mu;
  // The weak pointer lets a store close while it is registered. The raw pointer tells whose entry
  // this is after the weak one has expired; it is only compared, not dereferenced.
  std::map<std::string, std::pair<std::weak_ptr<Store>, const void*>> open;
};
Registry& registry() {
  static Registry r;
  return r;
}

struct Found {
  std::set<std::string> exts;
};

// Accepts 64 hex digits, a dot and an extension: "<hex>.partial-a" gives "partial-a". A name
// without a dot fails the first test too, as npos is not 64.
bool parse_blob_name(const std::string& name, Hash& hash, std::string& ext) {
  const auto dot = name.find('.');
  if (dot != 64) return false;
  auto h = Hash::from_hex(std::string_view(name).substr(0, 64));
  // Converting back and comparing admits a single spelling per hash, the one to_hex() writes.
  if (!h.ok() || h->to_hex() != std::string_view(name).substr(0, 64)) return false;
  hash = *h;
  ext = name.substr(65);
  return true;
}

// What a blob's files say it is; leftovers of interrupted steps go.
void load_blob(Store::State& st, const Hash& hash, const std::set<std::string>& exts) {
  // The checks run from the most finished state to the least: data, then reference, then partial
  // record. The first that matches decides, and files of the lesser states are removed as
  // leftovers.
  const BlobPaths p = st.paths(hash);
  auto has = [&](const char* e) { return exts.count(e) != 0; };
  auto remove_all = [&](std::initializer_list<const std::filesystem::path*> files) {
    for (const auto* f : files) {
      // A failed removal is only logged, so one stubborn file does not keep the store from
      // opening.
      if (auto s = remove_file(*f); !s.ok()) diagf("store: ", s.error().to_string());
    }
  };
  auto outboard_ok = [&](std::uint64_t size) {
    const std::uint64_t want = verified::outboard_size(size);
    // Some sizes need no outboard at all; then a missing file is fine. Otherwise only the file's
    // length is compared here, not its contents.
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
    // A second name for the data file is an export that linked it and did
    // not finish handing it over (handover.cpp): that name may be the
    // user's file now, which the user can edit. The store lets its own name
    // go (the other stays untouched) and fetches the blob again if needed.
    if (s.st_nlink > 1) {
      diagf("store: the data file of blob ", hash.to_hex(), " is linked outside the store; dropped");
      remove_all({&p.data, &p.outboard});
      return;
    }
    st.blobs[hash] = CompleteBlob{static_cast<std::uint64_t>(s.st_size), std::nullopt};
    return;
  }
  if (has("ref")) {
    remove_all({&p.record[0], &p.record[1], &p.pdata, &p.poutboard});
    auto raw = read_small_file(p.ref, 1 << 20);
    // A failed read and a failed decode end up in the same Result, so one test below handles both.
    auto ref = raw.ok() ? decode_ref_record(*raw) : Result<RefRecord>(raw.error());
    // The outboard is checked against the recorded size; the referenced file itself is not looked
    // at while opening.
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
  // Neither data, reference nor record claims these files. An import stopped after renaming its
  // outboard but before its data leaves exactly this.
  remove_all({&p.outboard, &p.pdata, &p.poutboard});
}

Status scan(Store::State& st) {
  std::error_code ec;
  // Names are collected first and loaded after the listing, because load_blob() removes files from
  // the directory being listed. Names that do not parse are ignored and stay on disk.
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
  // The kernel drops this lock when the process dies, so a leftover lock file does not block a
  // later open. A second descriptor in the same process would be refused as well, which is why
  // open() goes through the registry first.
  if (::flock(st->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error(str_cat("the store in '", root.string(), "' is in use by another process"));
    return os_error("cannot lock", root / "lock", errno);
  }
  // Only after the lock is held: before that, the files in tmp/ could belong to another process
  // that is still writing them.
  ZOF_CHECK(empty_tmp(st->tmp_dir));
  if (file_exists(st->tags_path)) {
    // Unreadable tags fail the open. Going on with an empty map would leave every blob they name
    // to the next collection.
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
  // Resolving needs an existing path, hence the creation above. Different spellings of one
  // directory, or a symlink to it, then share one key.
  const std::filesystem::path canon = std::filesystem::canonical(root, ec);
  if (ec) return os_error("cannot resolve", root, ec.value());
  const std::string key = canon.string();
  Registry& reg = registry();
  for (;;) {
    // Stays locked while the state is opened and registered, so two threads cannot both open the
    // same root. Opening any other root waits meanwhile too.
    std::unique_lock lock(reg.mu);
    auto it = reg.open.find(key);
    if (it != reg.open.end()) {
      // An expired pointer means the last owner is gone but the destructor has not yet reached
      // unregister(); the loop waits for that.
      if (auto live = it->second.first.lock()) return live;
      // Its last owner is closing it right now; the entry goes when it is closed.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ZOF_TRY(auto state, open_state(canon, options, key).context(str_cat("cannot open the store in '", root.string(), "'")));
    // The constructor is private, so make_shared could not call it.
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
  // The pointer comparison matters when a store was shut down and its root opened again while the
  // old object still lived: the old destructor comes here a second time and must not erase the
  // newer store's entry.
  if (it != reg.open.end() && it->second.second == store) reg.open.erase(it);
}
}  // namespace

// Without a prior shutdown() this still claims what the partial blobs have written, but collects
// no garbage. Errors can only be logged here.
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
    // Released before unregister(): an open() waiting for the entry to go takes the file lock
    // next, and would report the store as in use by another process if it were still held.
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
    // The first error is kept for the return value, while the remaining blobs are still flushed
    // and the store is closed regardless.
    std::optional<Error> first;
    for (auto& [hash, entry] : st_->blobs) {
      if (auto* p = std::get_if<std::shared_ptr<PartialBlob>>(&entry)) {
        if (auto s = (*p)->flush(); !s.ok() && !first) first = std::move(s).error();
      }
    }
    // collect_garbage() takes this same mutex and refuses a closed store, so the mutex is let go
    // here and closed is set only afterwards.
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
  // Holds the store until the shutdown has finished on the blocking pool.
  auto self = shared_from_this();
  auto task = run_blocking([self] { return self->shutdown(); });
  auto result = co_await std::move(task);
  co_return result;
}

}  // namespace zof::store
