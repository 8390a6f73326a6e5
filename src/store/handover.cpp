// Handing a received blob's data file over to its export, so that the bytes
// of a download are written once: the exported file is the store's own data
// file under a second name (a hard link), and once it is in its final place
// the store drops its own name and keeps a reference to that file instead.
//
// Between the link and the handover the two names share one inode. If the
// process dies there, the store finds its data file with a second link when
// it opens and drops the blob (store_open.cpp): it never serves or hands out
// an inode that the user may be editing.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "base/diag.hpp"
#include "store/store_state.hpp"

namespace zof::store {
namespace {

// What a copy would give a new file at `target`: its permission bits (the
// umask, or a default ACL of the folder), its group (a set-group-ID folder's)
// and whether it inherits an ACL.
struct NewFileLook {
  mode_t mode = 0;
  gid_t group = 0;
  bool acl = false;
};

// Found by creating the file, as the copy does, and removing it again: the
// target is the caller's fresh name, nobody else's.
Result<NewFileLook> probe_new_file(const std::filesystem::path& target) {
  ZOF_TRY(Fd probe, create_new_file(target));
  struct stat st {};
  const bool stated = ::fstat(probe.get(), &st) == 0;
  const int stat_err = errno;
  NewFileLook look;
  look.mode = st.st_mode & 07777;
  look.group = st.st_gid;
  look.acl = ::fgetxattr(probe.get(), "system.posix_acl_access", nullptr, 0) >= 0;
  probe.reset();
  if (::unlink(target.c_str()) != 0) return os_error("cannot remove", target, errno);
  if (!stated) return os_error("cannot stat", target, stat_err);
  return look;
}

// Links the data file at `target`. False where a link cannot stand in for a
// copy; errors only where a copy would fail as well.
Result<bool> link_data(const std::filesystem::path& data, const std::filesystem::path& target) {
  ZOF_TRY(Fd src, open_file(data, O_RDONLY));
  struct stat s {};
  if (::fstat(src.get(), &s) != 0) return os_error("cannot stat", data, errno);
  // Linked already (an export of this blob not handed over yet): a second
  // link would tie two of the user's files together.
  if (s.st_nlink != 1) return false;
  struct stat dir {};
  const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
  if (::stat(parent.c_str(), &dir) != 0 || dir.st_dev != s.st_dev) return false;

  ZOF_TRY(NewFileLook look, probe_new_file(target));
  // The copy would carry the folder's ACL or group, a link cannot.
  if (look.acl || look.group != s.st_gid) return false;
  ZOF_TRY(bool linked, link_file(data, target));
  if (!linked) return false;
  // The store makes its files 0644 (less the umask), a copy 0666 (less the
  // umask): the user's file looks as a copy would.
  if ((s.st_mode & 07777) != look.mode && ::fchmod(src.get(), look.mode) != 0) {
    const int err = errno;
    ::unlink(target.c_str());
    return os_error("cannot set the permissions of", target, err);
  }
  return true;
}

// The steps of adopt_export; any failure leaves the blob for the caller to drop.
Result<RefRecord> take_over(const BlobPaths& p, std::uint64_t size, const std::filesystem::path& final_path,
                            const std::filesystem::path& temp, bool durable) {
  ZOF_TRY(Fd user, open_file(final_path, O_RDONLY | O_NOFOLLOW));
  struct stat before {};
  struct stat data {};
  if (::fstat(user.get(), &before) != 0) return os_error("cannot stat", final_path, errno);
  if (::stat(p.data.c_str(), &data) != 0) return os_error("cannot stat", p.data, errno);
  if (before.st_dev != data.st_dev || before.st_ino != data.st_ino) {
    return Error(str_cat("'", final_path.string(), "' is not the store's data file"));
  }
  if (before.st_nlink != 2 || static_cast<std::uint64_t>(before.st_size) != size) {
    return Error(str_cat("'", final_path.string(), "' has ", before.st_nlink, " links and ", before.st_size,
                         " bytes, not 2 and ", size));
  }
  ZOF_CHECK(remove_file(p.data));
  // Dropping a link changes the inode's ctime, so the identity to record is
  // the one after it. Only a write that came in meanwhile changes size or
  // mtime too: the record must not vouch for that.
  struct stat after {};
  if (::fstat(user.get(), &after) != 0) return os_error("cannot stat", final_path, errno);
  if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    return Error(str_cat("'", final_path.string(), "' changed while it was handed over"));
  }
  RefRecord ref{final_path, identity_of(after)};
  ZOF_CHECK(replace_file(p.ref, temp, encode_ref_record(ref), durable));
  return ref;
}

}  // namespace

Result<ExportedAs> Store::export_blob_linked(const Hash& hash, const std::filesystem::path& target,
                                             ExportProgress progress) {
  {
    std::lock_guard lock(st_->mu);
    ZOF_CHECK(st_->check_open());
    auto it = st_->blobs.find(hash);
    const auto* c = it == st_->blobs.end() ? nullptr : std::get_if<CompleteBlob>(&it->second);
    // Only a complete blob in the store's own data file: a partial one is
    // still being written, and a reference's file is someone's already.
    if (c != nullptr && !c->ref) {
      ZOF_TRY(bool linked, link_data(st_->paths(hash).data, target));
      if (linked) {
        if (progress) progress(c->size);
        return ExportedAs::Link;
      }
    }
  }
  ZOF_CHECK(export_blob(hash, target, std::move(progress)));
  return ExportedAs::Copy;
}

Task<Result<ExportedAs>> Store::export_blob_linked_async(Hash hash, std::filesystem::path target,
                                                         ExportProgress progress) {
  auto self = shared_from_this();
  auto task = run_blocking([self, hash, target = std::move(target), progress = std::move(progress)] {
    return self->export_blob_linked(hash, target, progress);
  });
  auto result = co_await std::move(task);
  co_return result;
}

Status Store::adopt_export(const Hash& hash, const std::filesystem::path& final_path) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(final_path, ec);
  if (ec) return os_error("cannot resolve", final_path, ec.value());
  std::lock_guard lock(st_->mu);
  ZOF_CHECK(st_->check_open());
  auto it = st_->blobs.find(hash);
  auto* c = it == st_->blobs.end() ? nullptr : std::get_if<CompleteBlob>(&it->second);
  if (c == nullptr || c->ref) {
    return Error(str_cat("blob ", hash.to_hex(), " has no data file of the store's to hand over"));
  }
  const BlobPaths p = st_->paths(hash);
  auto ref = take_over(p, c->size, abs, st_->temp_path("ref"), st_->options.durable);
  if (ref.ok()) {
    c->ref = std::move(ref).value();
    return ok();
  }
  // Whichever step failed, the data file may be the user's file as well
  // now: the store lets the blob go rather than keep that inode.
  for (const auto* f : {&p.ref, &p.data, &p.outboard}) {
    if (auto s = remove_file(*f); !s.ok()) diagf("store: ", s.error().to_string());
  }
  st_->blobs.erase(it);
  return Error(str_cat("the store gave up blob ", hash.to_hex(), " instead of handing it over"),
               std::move(ref).error());
}

Task<Status> Store::adopt_export_async(Hash hash, std::filesystem::path final_path) {
  auto self = shared_from_this();
  auto task = run_blocking([self, hash, final_path = std::move(final_path)] {
    return self->adopt_export(hash, final_path);
  });
  auto result = co_await std::move(task);
  co_return result;
}

}  // namespace zof::store
