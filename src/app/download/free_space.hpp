// The download's two free-space checks (save folder and transfer cache) and
// the size text of their messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace zof::app {

// "1023 B", "1.0 KB", "1.5 MB", "2.0 GB": one decimal from KB up, binary units.
std::string format_size(std::uint64_t bytes);

// The nearest folder that exists: path itself, else its parents walking up
// (a relative path with no existing piece gives ".").
std::filesystem::path nearest_existing(const std::filesystem::path& path);

// Free bytes available to this user on the file system holding an existing
// path. Errors carry the operating system's text.
using FreeSpaceReader = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;
Result<std::uint64_t> system_free_space(const std::filesystem::path& existing);

enum class SpacePlace { SaveFolder, Cache };

// Checks that the file system of `path` (via its nearest existing folder)
// has `needed` bytes free. Fails with "cannot read free disk space" and the
// reader's error, or with "Not enough free space in the save folder (<path>):
// need about <n>, only <m> available." (or "in the download cache").
Status check_free_space(SpacePlace place, const std::filesystem::path& path, std::uint64_t needed,
                        const FreeSpaceReader& reader);

// What each check needs for a share of `total` bytes with `cached` already
// present (saturating).
std::uint64_t save_space_needed(std::uint64_t total);
std::uint64_t cache_space_needed(std::uint64_t total, std::uint64_t cached);

}  // namespace zof::app
