#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "app/export/platform.hpp"

namespace zof::app {

MoveResult move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                           std::error_code& ec) {
  ec.clear();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return MoveResult::Moved;
  int err = errno;
  if (err == EEXIST) return MoveResult::TargetExists;
  // Some file systems refuse the flag; a hard link is just as exclusive (it
  // fails when the target exists), and then the staging name goes away.
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) return MoveResult::TargetExists;
      ec = std::error_code(errno, std::generic_category());
      return MoveResult::Failed;
    }
    ::unlink(from.c_str());
    return MoveResult::Moved;
  }
  ec = std::error_code(err, std::generic_category());
  return MoveResult::Failed;
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace zof::app
