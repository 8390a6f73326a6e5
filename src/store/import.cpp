// Adding complete blobs: files (copied or referenced) and bytes. A reference
// import hashes the file in one read pass that also builds the outboard; a
// copy hashes the store's copy right behind an in-kernel copy
// (copy_hash.hpp). The files are written under tmp/ and renamed into place
// (outboard first) only once the hash names them.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/diag.hpp"
#include "store/copy_hash.hpp"
#include "store/store_state.hpp"
#include "verified/outboard.hpp"
#include "verified/tree.hpp"

namespace zof::store {
namespace {

// Files up to this size are read into memory in one go.
constexpr std::uint64_t kSmallImport = 4ull << 20;

// Removes the temporary files it names unless released.
struct TempFiles {
  std::vector<std::filesystem::path> paths;
  ~TempFiles() {
    for (const auto& p : paths) (void)remove_file(p);
  }
};

struct Staged {
  std::optional<std::filesystem::path> data;      // absent: reference, or kept
  std::optional<std::filesystem::path> outboard;  // absent: one group
  std::optional<RefRecord> ref;
};

// Puts a hashed blob in place, unless the store has it already.
Result<TempTag> install(Store::State& st, const Hash& hash, std::uint64_t size, const Staged& staged,
                        BlobFormat format) {
  std::lock_guard lock(st.mu);
  ZOF_CHECK(st.check_open());
  const BlobPaths p = st.paths(hash);
  auto it = st.blobs.find(hash);
  std::shared_ptr<PartialBlob> partial;
  bool had_ref = false;
  if (it != st.blobs.end()) {
    if (const auto* c = std::get_if<CompleteBlob>(&it->second)) {
      // Identical content is one blob; a reference whose file has changed
      // since is replaced by the new import.
      if (!c->ref || open_referenced(*c->ref).ok()) return st.protect(Tag{hash, format});
      had_ref = true;
    } else {
      partial = std::get<std::shared_ptr<PartialBlob>>(it->second);
    }
  }
  if (staged.outboard) ZOF_CHECK(rename_file(*staged.outboard, p.outboard));
  if (staged.ref) {
    ZOF_CHECK(replace_file(p.ref, st.temp_path("ref"), encode_ref_record(*staged.ref), false));
  } else {
    ZOF_CHECK(rename_file(*staged.data, p.data));
    if (had_ref) ZOF_CHECK(remove_file(p.ref));
  }
  if (partial) {
    // The complete blob is in place; the partial one's files go.
    partial->retire();
    ZOF_CHECK(remove_file(p.record[0]));
    ZOF_CHECK(remove_file(p.record[1]));
    ZOF_CHECK(remove_file(p.pdata));
    ZOF_CHECK(remove_file(p.poutboard));
  }
  st.blobs[hash] = CompleteBlob{size, staged.ref};
  return st.protect(Tag{hash, format});
}

Result<Fd> create_temp(const std::filesystem::path& path, TempFiles& temps) {
  ZOF_TRY(Fd fd, open_file(path, O_RDWR | O_CREAT | O_EXCL));
  temps.paths.push_back(path);
  return fd;
}

}  // namespace

Result<TempTag> Store::import_file(const std::filesystem::path& path, ImportMode mode, ImportProgress progress) {
  {
    std::lock_guard lock(st_->mu);
    ZOF_CHECK(st_->check_open());
  }
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return os_error("cannot resolve", path, ec.value());
  ZOF_TRY(Fd src, open_file(abs, O_RDONLY));
  struct stat before {};
  if (::fstat(src.get(), &before) != 0) return os_error("cannot stat", abs, errno);
  if (!S_ISREG(before.st_mode)) return Error(str_cat("'", abs.string(), "' is not a regular file"));
  const std::uint64_t size = static_cast<std::uint64_t>(before.st_size);

  TempFiles temps;
  Staged staged;
  Fd outboard;
  if (verified::outboard_size(size) > 0) {
    staged.outboard = st_->temp_path("import.obao");
    ZOF_TRY(outboard, create_temp(*staged.outboard, temps));
  }
  const verified::OutboardSink outboard_sink = [&](std::uint64_t first, ByteSpan pairs) {
    return pwrite_all(outboard.get(), pairs, first * verified::kPairLen, *staged.outboard);
  };
  if (progress) progress(0, size);
  const std::string failed = str_cat("cannot import '", abs.string(), "'");

  Hash hash;
  if (mode == ImportMode::Copy) {
    staged.data = st_->temp_path("import.data");
    ZOF_TRY(Fd data, create_temp(*staged.data, temps));
    if (size <= kSmallImport) {
      // Small files: one read into memory, hashed and written from there.
      Bytes bytes(static_cast<std::size_t>(size));
      ZOF_CHECK(pread_all(src.get(), bytes, 0, abs).context(failed));
      verified::Outboard ob = verified::compute_outboard(bytes);
      ZOF_CHECK(pwrite_all(data.get(), bytes, 0, *staged.data));
      if (outboard) ZOF_CHECK(pwrite_all(outboard.get(), ob.data, 0, *staged.outboard));
      hash = ob.root;
      if (progress) progress(size, size);
    } else {
      // Claims the space up front: a full disk fails now, not half-way.
      if (::fallocate(data.get(), 0, 0, static_cast<off_t>(size)) != 0 && errno != EOPNOTSUPP) {
        return os_error("cannot allocate space for", *staged.data, errno);
      }
      ZOF_TRY(hash, copy_and_hash(src.get(), abs, data.get(), *staged.data, size, outboard_sink,
                                  [&](std::uint64_t done) {
                                    if (progress) progress(done, size);
                                  })
                        .context(failed));
    }
  } else {
    verified::HashOptions opt;
    opt.threads = st_->options.import_threads;
    if (outboard) opt.outboard = outboard_sink;
    if (progress) {
      opt.progress = [&](std::uint64_t done) {
        progress(done, size);
        return true;
      };
    }
    ZOF_TRY(hash, verified::hash_file(src.get(), size, opt).context(failed));
  }

  // What was read must be what the file held throughout (for a copy this
  // only keeps a torn copy of a file being edited out of the store).
  struct stat after {};
  if (::fstat(src.get(), &after) != 0) return os_error("cannot stat", abs, errno);
  if (identity_of(after) != identity_of(before)) {
    return Error(str_cat("'", abs.string(), "' changed while it was being imported"));
  }
  if (mode == ImportMode::Reference) staged.ref = RefRecord{abs, identity_of(before)};
  return install(*st_, hash, size, staged, BlobFormat::Raw);
}

Task<Result<TempTag>> Store::import_file_async(std::filesystem::path path, ImportMode mode, ImportProgress progress) {
  auto self = shared_from_this();
  auto task = run_blocking([self, path = std::move(path), mode, progress = std::move(progress)] {
    return self->import_file(path, mode, progress);
  });
  // Tasks are awaited as named locals: GCC 12 mishandles temporaries inside
  // co_await expressions (destroying some twice).
  auto result = co_await std::move(task);
  co_return result;
}

namespace {

Result<TempTag> add(Store::State& st, ByteSpan bytes, BlobFormat format) {
  {
    std::lock_guard lock(st.mu);
    ZOF_CHECK(st.check_open());
  }
  const unsigned threads = bytes.size() >= (4u << 20) ? st.options.import_threads : 1;
  verified::Outboard ob = verified::compute_outboard(bytes, threads);
  TempFiles temps;
  Staged staged;
  staged.data = st.temp_path("add.data");
  {
    ZOF_TRY(Fd fd, create_temp(*staged.data, temps));
    ZOF_CHECK(pwrite_all(fd.get(), bytes, 0, *staged.data));
  }
  if (!ob.data.empty()) {
    staged.outboard = st.temp_path("add.obao");
    ZOF_TRY(Fd fd, create_temp(*staged.outboard, temps));
    ZOF_CHECK(pwrite_all(fd.get(), ob.data, 0, *staged.outboard));
  }
  return install(st, ob.root, bytes.size(), staged, format);
}

}  // namespace

Result<TempTag> Store::add_bytes(ByteSpan data) { return add(*st_, data, BlobFormat::Raw); }

Task<Result<TempTag>> Store::add_bytes_async(Bytes data) {
  auto self = shared_from_this();
  auto task = run_blocking([self, data = std::move(data)] { return self->add_bytes(data); });
  auto result = co_await std::move(task);
  co_return result;
}

Result<TempTag> Store::add_hash_seq(ByteSpan hashes) {
  if (hashes.size() % 32 != 0) {
    return Error(str_cat("a hash sequence is a whole number of 32-byte hashes, not ", hashes.size(), " bytes"));
  }
  return add(*st_, hashes, BlobFormat::HashSeq);
}

Task<Result<TempTag>> Store::add_hash_seq_async(Bytes hashes) {
  auto self = shared_from_this();
  auto task = run_blocking([self, hashes = std::move(hashes)] { return self->add_hash_seq(hashes); });
  auto result = co_await std::move(task);
  co_return result;
}

}  // namespace zof::store
