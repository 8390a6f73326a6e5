/*
 * Wraps POSIX calls so that a failure comes back as an Error naming the path instead of as errno.
 * Opens, reads and writes retry when a signal interrupts them, and the read and write loops carry
 * on after a short transfer. Steps whose order matters call point() just before they act, which
 * lets a test kill the process between two steps. replace_file shows how the pieces combine: write
 * a temp file, sync it, rename it, sync the directory.
 */
#include "store/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/diag.hpp"

namespace zof::store {

namespace test_hooks {
namespace {
// Steps passed since the last set_kill_at. Atomic, since steps may run on several threads at once.
std::atomic<std::uint64_t> g_passed{0};
std::atomic<std::uint64_t> g_kill_at{0};
}  // namespace

// Restarts the count, so a point number is relative to this call: after set_kill_at(3) two steps
// run and the process dies before the third.
void set_kill_at(std::uint64_t point) {
  g_passed = 0;
  g_kill_at = point;
}
std::uint64_t points_passed() { return g_passed; }
}  // namespace test_hooks

namespace {

// One ordered step is about to happen.
inline void point() {
#ifdef ZOF_TEST_HOOKS
  const std::uint64_t n = ++test_hooks::g_passed;
  // The kill comes before the step, so step n has not happened. SIGKILL cannot be caught, so no
  // destructor or handler tidies up; data already written but not synced still survives in the
  // kernel, unlike after a power loss.
  if (test_hooks::g_kill_at != 0 && n >= test_hooks::g_kill_at) ::kill(::getpid(), SIGKILL);
#endif
}

}  // namespace

// Setting -1 makes a second call do nothing, so an explicit reset followed by the destructor
// closes the descriptor once and cannot close a reused number.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The error number is a parameter because building the message may itself change errno.
Error os_error(std::string_view what, const std::filesystem::path& path, int err) {
  return Error(str_cat(what, " '", path.string(), "': ", std::strerror(err)));
}

Result<Fd> open_file(const std::filesystem::path& path, int flags, unsigned mode) {
  // A plain open changes no directory entry and is not counted, so sync_dir adds one point (its
  // fsync), not two.
  if ((flags & O_CREAT) != 0) point();
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR) continue;
    return os_error("cannot open", path, errno);
  }
}

Result<Fd> create_new_file(const std::filesystem::path& path) {
  for (;;) {
    // O_EXCL makes the existence check and the creation one atomic step, and refuses a symbolic
    // link at the path even if it dangles.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR) continue;
    if (errno == EEXIST) return Error(str_cat("'", path.string(), "' already exists"));
    return os_error("cannot create", path, errno);
  }
}

// Counts as one point however many pwrite calls it takes, and also when data is empty. The
// descriptor's own file position is neither used nor moved.
Status pwrite_all(int fd, ByteSpan data, std::uint64_t offset, const std::filesystem::path& path) {
  point();
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_error("cannot write", path, errno);
    }
    // A short write is no error. With 10 bytes for offset 100 and 4 taken, the next round writes
    // the other 6 at offset 104.
    done += static_cast<std::size_t>(w);
  }
  return ok();
}

Result<std::size_t> pread_up_to(int fd, std::span<std::uint8_t> out, std::uint64_t offset,
                                const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t r = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_error("cannot read", path, errno);
    }
    // Zero means the end of the file, so the short count is returned as a success; callers that
    // need every byte use pread_all.
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

// Turns a short count into an error: 16 bytes asked for at offset 100 of a 110-byte file yield 10,
// reported as ending before offset 116.
Status pread_all(int fd, std::span<std::uint8_t> out, std::uint64_t offset, const std::filesystem::path& path) {
  ZOF_TRY(std::size_t got, pread_up_to(fd, out, offset, path));
  if (got < out.size()) {
    return Error(str_cat("cannot read '", path.string(), "': the file ends before offset ", offset + out.size()));
  }
  return ok();
}

// Asks the descriptor, not the path, so the answer is for the opened file even if the name now
// points elsewhere.
Result<std::uint64_t> file_size(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error("cannot stat", path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Status sync_data(int fd, const std::filesystem::path& path) {
  point();
  if (::fdatasync(fd) != 0) return os_error("cannot sync", path, errno);
  return ok();
}

Status sync_all(int fd, const std::filesystem::path& path) {
  point();
  if (::fsync(fd) != 0) return os_error("cannot sync", path, errno);
  return ok();
}

// Syncing a file does not by itself make its name durable; the directory holding the entry needs
// its own fsync.
Status sync_dir(const std::filesystem::path& dir) {
  ZOF_TRY(Fd fd, open_file(dir, O_RDONLY | O_DIRECTORY));
  return sync_all(fd.get(), dir);
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  point();
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error(str_cat("cannot rename '", from.string(), "' to '", to.string(), "': ", std::strerror(errno)));
  }
  return ok();
}

Result<bool> link_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  point();
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  const int err = errno;
  if (err == EXDEV || err == EPERM || err == EMLINK || err == EOPNOTSUPP) return false;
  if (err == EEXIST) return Error(str_cat("'", to.string(), "' already exists"));
  return Error(str_cat("cannot link '", from.string(), "' to '", to.string(), "': ", std::strerror(err)));
}

// Accepting ENOENT lets an interrupted cleanup be repeated. The removal itself is durable only
// once the directory is synced.
Status remove_file(const std::filesystem::path& path) {
  point();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error("cannot remove", path, errno);
  return ok();
}

// lstat does not follow links, so a dangling symbolic link counts as existing. Any failure, such
// as a directory that may not be searched, gives false.
bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<Bytes> read_small_file(const std::filesystem::path& path, std::uint64_t max_size) {
  ZOF_TRY(Fd fd, open_file(path, O_RDONLY));
  ZOF_TRY(std::uint64_t size, file_size(fd.get(), path));
  // Checked before the buffer is allocated, so max_size also bounds the memory. A file of exactly
  // max_size bytes passes; one that shrinks after this check fails in pread_all.
  if (size > max_size) {
    return Error(str_cat("'", path.string(), "' is larger than ", max_size, " bytes"));
  }
  Bytes data(static_cast<std::size_t>(size));
  ZOF_CHECK(pread_all(fd.get(), data, 0, path));
  return data;
}

// A durable call passes five points (create, write, data sync, rename, directory sync), a
// non-durable one three.
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp, ByteSpan data,
                    bool durable) {
  {
    // O_TRUNC clears whatever an interrupted earlier call left under the temp name.
    ZOF_TRY(Fd fd, open_file(temp, O_WRONLY | O_CREAT | O_TRUNC));
    ZOF_CHECK(pwrite_all(fd.get(), data, 0, temp));
    // Must come before the rename: otherwise a crash could leave the target's name on a file whose
    // data never reached the disk.
    if (durable) ZOF_CHECK(sync_data(fd.get(), temp));
  }
  ZOF_CHECK(rename_file(temp, target));
  // An error here comes after the rename, so the target may already hold the new data although the
  // call fails.
  if (durable) ZOF_CHECK(sync_dir(target.parent_path()));
  return ok();
}

}  // namespace zof::store
