// The few POSIX file operations the store is built from, as values that
// carry a readable error ("cannot write '<path>': No space left on device").
// Every step whose order matters for crash safety goes through here, so that
// tests can stop the process at any one of them (ZOF_TEST_HOOKS).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace zof::store {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// "<what> '<path>': <strerror(err)>".
Error os_error(std::string_view what, const std::filesystem::path& path, int err);

// open(2) with O_CLOEXEC added.
Result<Fd> open_file(const std::filesystem::path& path, int flags, unsigned mode = 0644);
// Creates a new file for writing with the mode a user's new file gets (0666
// less the umask), never replacing anything: "'<path>' already exists" when
// something is there.
Result<Fd> create_new_file(const std::filesystem::path& path);
Status pwrite_all(int fd, ByteSpan data, std::uint64_t offset, const std::filesystem::path& path);
// Up to out.size() bytes from offset; fewer only where the file ends.
Result<std::size_t> pread_up_to(int fd, std::span<std::uint8_t> out, std::uint64_t offset,
                                const std::filesystem::path& path);
Status pread_all(int fd, std::span<std::uint8_t> out, std::uint64_t offset, const std::filesystem::path& path);
Result<std::uint64_t> file_size(int fd, const std::filesystem::path& path);
Status sync_data(int fd, const std::filesystem::path& path);  // fdatasync
Status sync_all(int fd, const std::filesystem::path& path);   // fsync
Status sync_dir(const std::filesystem::path& dir);
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// A second name for a file (link(2), which never replaces anything): true
// when made; false when the file system cannot make it (another file system
// or mount, no hard links there, too many links); an error when `to` exists
// ("'<to>' already exists") or the link failed otherwise.
Result<bool> link_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file; a file that is already gone is no error.
Status remove_file(const std::filesystem::path& path);
bool file_exists(const std::filesystem::path& path);
// Reads a whole (small) file; fails past max_size bytes.
Result<Bytes> read_small_file(const std::filesystem::path& path, std::uint64_t max_size);
// Replaces `target` by a file holding `data`: written under `temp` (in the
// same file system), then renamed over the target. With `durable` the temp
// file is fsynced before the rename and the directory after it.
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp, ByteSpan data,
                    bool durable);

namespace test_hooks {
// Every ordered step (write, sync, rename, remove) counts as one point. With
// a limit set, the process kills itself with SIGKILL when the count reaches
// it; a limit of 0 only counts. Without ZOF_TEST_HOOKS these do nothing.
void set_kill_at(std::uint64_t point);
std::uint64_t points_passed();
}  // namespace test_hooks

}  // namespace zof::store
