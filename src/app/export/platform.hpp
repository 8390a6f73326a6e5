// The platform services of the export: a move that never replaces what is at
// its target, the process id for staging names, and what identifies a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace zof::app {

enum class MoveResult { Moved, TargetExists, Failed };

// Moves a file or a folder from `from` to `to` within one file system.
// TargetExists when anything (even a dangling link) is at `to`; Failed sets ec.
MoveResult move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                           std::error_code& ec);

std::uint64_t current_process_id();

// Tells this folder from every other one on the machine for as long as it
// exists (its file system and its file number there); none when `dir` is no
// folder (a link to one is none too) or the system cannot say.
std::optional<std::string> folder_identity(const std::filesystem::path& dir);

}  // namespace zof::app
