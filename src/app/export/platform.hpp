// The platform services of the export: a move that never replaces what is at
// its target, and the process id for staging names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace zof::app {

enum class MoveResult { Moved, TargetExists, Failed };

// Moves a file from `from` to `to` within one file system. TargetExists when
// anything (even a dangling link) is at `to`; Failed sets ec.
MoveResult move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                           std::error_code& ec);

std::uint64_t current_process_id();

}  // namespace zof::app
