// Export of a complete share from the transfer cache into the save folder:
// through a private staging folder, moved into place under names that never
// overwrite anything ("report (1).pdf", "Photos (1)"). A folder share is
// built whole in the staging folder and moved into place last, so a failed
// or interrupted export leaves nothing under a final name.
#pragma once

#include <filesystem>
#include <string>

#include "app/export/layout.hpp"
#include "app/export/blob_exporter.hpp"
#include "base/async.hpp"
#include "base/error.hpp"

namespace zof::app {

// The final name: the last component of what was created in save_dir.
Task<Result<std::string>> export_share(const ShareLayout& details, BlobExporter& store,
                                       const std::filesystem::path& save_dir);

}  // namespace zof::app
