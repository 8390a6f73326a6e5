// Exporting a complete blob into a new, independent file.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/diag.hpp"
#include "store/store_state.hpp"

namespace zof::store {
namespace {

// In-kernel copies go in pieces of this size, each followed by a progress report.
constexpr std::uint64_t kCopyPiece = 64ull << 20;
constexpr std::size_t kBufferLen = 1 << 20;

bool kernel_copy_unsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL || err == EBADF || err == EPERM;
}

}  // namespace

Status copy_to_new_file(int src, const std::filesystem::path& src_path, std::uint64_t size,
                        const std::filesystem::path& target, const ExportProgress& progress) {
  ZOF_TRY(Fd dst, create_new_file(target));
  auto fail = [&](Error e) -> Status {
    dst.reset();
    ::unlink(target.c_str());
    return e;
  };
  auto report = [&](std::uint64_t done) {
    if (progress) progress(done);
  };
  if (size == 0) {
    report(0);
    return ok();
  }

  // A reflink shares the blocks copy-on-write: instant, and still an
  // independent file. It fails (leaving the target as it was) where the
  // file system has none.
  if (::ioctl(dst.get(), FICLONE, src) == 0) {
    report(size);
    return ok();
  }

  std::uint64_t done = 0;
  while (done < size) {
    loff_t in = static_cast<loff_t>(done), out = static_cast<loff_t>(done);
    const ssize_t n = ::copy_file_range(src, &in, dst.get(), &out,
                                        static_cast<std::size_t>(std::min(kCopyPiece, size - done)), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (kernel_copy_unsupported(errno)) break;  // the plain copy below goes on from here
      return fail(os_error("cannot write", target, errno));
    }
    if (n == 0) return fail(Error(str_cat("'", src_path.string(), "' ended before ", size, " bytes")));
    done += static_cast<std::uint64_t>(n);
    report(done);
  }

  if (done < size) {
    Bytes buf(kBufferLen);
    while (done < size) {
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
      if (auto s = pread_all(src, std::span(buf).first(len), done, src_path); !s.ok()) return fail(s.error());
      if (auto s = pwrite_all(dst.get(), ByteSpan(buf).first(len), done, target); !s.ok()) return fail(s.error());
      done += len;
      report(done);
    }
  }
  return ok();
}

Status Store::export_blob(const Hash& hash, const std::filesystem::path& target, ExportProgress progress) const {
  ZOF_TRY(BlobReader reader, open_reader(hash));
  const detail::BlobFiles& files = *reader.files_;
  ZOF_CHECK(copy_to_new_file(files.data.get(), files.data_path, reader.size(), target, progress));
  // A referenced file that changed during the copy may have given mixed
  // content: the export fails rather than hand that on.
  if (files.identity) {
    struct stat st {};
    if (::fstat(files.data.get(), &st) != 0 || identity_of(st) != *files.identity) {
      ::unlink(target.c_str());
      return Error(str_cat("the file '", files.data_path.string(), "' changed while it was being exported"));
    }
  }
  return ok();
}

Task<Status> Store::export_blob_async(Hash hash, std::filesystem::path target, ExportProgress progress) const {
  auto self = shared_from_this();
  auto task = run_blocking([self, hash, target = std::move(target), progress = std::move(progress)] {
    return self->export_blob(hash, target, progress);
  });
  // Tasks are awaited as named locals: GCC 12 mishandles temporaries inside
  // co_await expressions (destroying some twice).
  auto result = co_await std::move(task);
  co_return result;
}

}  // namespace zof::store
