#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/export/platform.hpp"

namespace zof::app {
namespace {

MoveResult failed(int err, std::error_code& ec) {
  ec = std::error_code(err, std::generic_category());
  return MoveResult::Failed;
}

}  // namespace

MoveResult move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                           std::error_code& ec) {
  ec.clear();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return MoveResult::Moved;
  int err = errno;
  if (err == EEXIST) return MoveResult::TargetExists;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return failed(err, ec);

  // Some file systems refuse the flag. For a file a hard link is just as
  // exclusive (it fails when the target exists), and then the old name goes
  // away. A folder cannot be linked: creating the target folder is the
  // exclusive step, and a plain rename may replace an empty folder.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return failed(errno, ec);
  if (!S_ISDIR(st.st_mode)) {
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) return MoveResult::TargetExists;
      return failed(errno, ec);
    }
    ::unlink(from.c_str());
    return MoveResult::Moved;
  }
  if (::mkdir(to.c_str(), 0700) != 0) {
    if (errno == EEXIST) return MoveResult::TargetExists;
    return failed(errno, ec);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    err = errno;
    ::rmdir(to.c_str());
    return failed(err, ec);
  }
  return MoveResult::Moved;
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

std::optional<std::string> folder_identity(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
         std::to_string(static_cast<std::uint64_t>(st.st_ino));
}

}  // namespace zof::app
