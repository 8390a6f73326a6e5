// The system's side of opening received items: open with the default
// application (waiting for the launcher), and show in the file manager.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace zof::app {

class ItemLauncher {
 public:
  virtual ~ItemLauncher() = default;
  // Opens a file with its default application, or a folder in the file
  // manager; returns when the launcher has ended. The error is its text.
  virtual Status open(const std::filesystem::path& item) = 0;
  // Shows the item selected in its parent folder. The error is its text.
  virtual Status reveal(const std::filesystem::path& item) = 0;
};

// Linux: programs found on `search_path` (colon-separated, as PATH; empty
// means the process's PATH). Windows: the shell and explorer.
std::shared_ptr<ItemLauncher> make_system_launcher(std::string search_path = {});

}  // namespace zof::app
