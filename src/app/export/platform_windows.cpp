// Windows only (selected by CMake): MoveFileExW without
// MOVEFILE_REPLACE_EXISTING fails when the target exists, for files and
// folders alike.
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

std::optional<std::string> folder_identity(const std::filesystem::path& dir) {
  // The folder itself, not what a link or junction there points to.
  HANDLE h = CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::nullopt;
  }
  const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index);
}

}  // namespace zof::app
