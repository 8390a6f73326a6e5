// The export's private staging folders inside the save folder, and the
// removal of those that a crashed export left behind. Only a folder that
// zof made is ever removed, and it has to prove it: the first thing written
// into a staging folder is a marker file that names the folder itself (its
// file system and file number). A received folder that carries a copy of
// such a file proves nothing, since it is another folder; and received items
// never take a staging name in the first place (saved_item_name).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace zof::app {

inline constexpr std::string_view kStagingMarker = ".zof-staging";

// A new staging folder directly in save_dir, its marker written. Failures:
// "cannot create staging dir" (with the cause), "cannot create a unique
// staging dir".
Result<std::filesystem::path> create_staging(const std::filesystem::path& save_dir);

// Removes a staging folder with its contents; a failure other than "not
// found" writes "zof: staging cleanup failed: <error>".
void remove_staging(const std::filesystem::path& staging);

// Removes every folder directly in save_dir that proves to be a staging
// folder of ours; everything else stays, whatever its name.
void remove_old_staging(const std::filesystem::path& save_dir);

}  // namespace zof::app
