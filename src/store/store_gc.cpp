// Garbage collection: every blob that no tag, temporary tag or hash
// sequence under one keeps alive is removed.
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

// --- Garbage collection -------------------------------------------------------------

namespace {

// The hashes a hash sequence lists, as far as the store has it.
std::vector<Hash> children_of(const Store::State& st, const Hash& hash) {
  std::vector<Hash> out;
  auto it = st.blobs.find(hash);
  // A root may name a hash the store does not hold, since temp_tag() accepts any hash; such a root
  // lists nothing.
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
    // The length is rounded down to whole hashes: a blob of 100 bytes is read as 96, which gives
    // three hashes.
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
    // The last group may be short, so its end is cut to the proven size. With a size of 20000, the
    // run covering only group 1 spans 16384 to 32768, is cut to 3616 bytes and yields 113 hashes.
    if (size) end = std::min(end, *size);
    if (end > start) add_from(fd->get(), p.pdata, start, (end - start) - (end - start) % 32);
  }
  return out;
}

// Removes only the files; the caller erases the map entry once this succeeded.
Status remove_blob(const Store::State& st, const Hash& hash, const Entry& entry) {
  const BlobPaths p = st.paths(hash);
  if (const auto* c = std::get_if<CompleteBlob>(&entry)) return remove_complete_files(p, *c);
  return std::get<std::shared_ptr<PartialBlob>>(entry)->remove();
}

}  // namespace

Status remove_complete_files(const BlobPaths& p, const CompleteBlob& c) {
  // For a reference only the store's record goes, not the file it points to. The outboard goes
  // last: a stop between the two steps leaves a lone outboard, which load_blob() clears at the
  // next open.
  ZOF_CHECK(remove_file(c.ref ? p.ref : p.data));
  return remove_file(p.outboard);
}

Result<GcResult> Store::collect_garbage() {
  // Held from marking to sweeping, so the blob map and the tags stay as they were when the live
  // set was built.
  std::lock_guard lock(st_->mu);
  ZOF_CHECK(st_->check_open());
  std::vector<Tag> roots = st_->protections->snapshot();
  for (const auto& [name, tag] : st_->tags) roots.push_back(tag);
  std::set<Hash> live;
  for (const Tag& t : roots) {
    live.insert(t.hash);
    if (t.format == BlobFormat::HashSeq) {
      // One level deep: a listed hash is kept, but if it is itself a sequence, what it lists is
      // not followed.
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
    // A failed removal ends the sweep with its entry still in the map, so a later collection can
    // try it again; the blobs removed before it are already erased.
    ZOF_CHECK(remove_blob(*st_, it->first, it->second));
    result.removed += 1;
    result.bytes = sat_add(result.bytes, bytes);
    it = st_->blobs.erase(it);
  }
  return result;
}

Task<Result<GcResult>> Store::collect_garbage_async() {
  // Keeps the store alive until the blocking work is done, even if the caller drops its pointer
  // meanwhile.
  auto self = shared_from_this();
  auto task = run_blocking([self] { return self->collect_garbage(); });
  auto result = co_await std::move(task);
  co_return result;
}

}  // namespace zof::store
