// Windows only (selected by CMake): MoveFileExW without
// MOVEFILE_REPLACE_EXISTING fails when the target exists.
#include <windows.h>

#include "app/export/platform.hpp"

namespace zof::app {

MoveResult move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                           std::error_code& ec) {
  ec.clear();
  if (MoveFileExW(from.c_str(), to.c_str(), 0)) return MoveResult::Moved;
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return MoveResult::TargetExists;
  ec = std::error_code(static_cast<int>(err), std::system_category());
  return MoveResult::Failed;
}

std::uint64_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace zof::app
