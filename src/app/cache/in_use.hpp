// Directories a running preview or download is working in. The cache upkeep
// runs outside the cache lock, so without this it could delete the ticket
// directory of a long download whose folder looks old; prune and eviction
// skip every directory registered here.
#pragma once

#include <filesystem>

namespace zof::app {

// Registers dir for as long as the registration lives. Registrations nest:
// the directory is in use until the last one is gone.
class DirInUse {
 public:
  explicit DirInUse(std::filesystem::path dir);
  DirInUse(DirInUse&& o) noexcept;
  DirInUse& operator=(DirInUse&&) = delete;
  DirInUse(const DirInUse&) = delete;
  ~DirInUse();

 private:
  std::filesystem::path dir_;
  bool active_ = true;
};

bool dir_in_use(const std::filesystem::path& dir);

}  // namespace zof::app
