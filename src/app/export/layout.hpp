// What export needs to know of a share: its names, its files and its kind.
// A plain description; the receiver builds it from what the sender declared
// (and adds its own live handles beside it, see app/download/details.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace zof::app {

struct FileEntry {
  // Relative path, components joined by "/", each made safe as a file name.
  // For a single-file share: the sanitized share name.
  std::string path;
  Bytes32 hash{};
  std::uint64_t size = 0;
};

struct ShareLayout {
  std::string metadata_name;  // the share's name exactly as the sender wrote it
  std::string name;           // metadata_name made safe as a file name
  std::uint64_t size = 0;     // declared total size
  std::vector<FileEntry> files;
  bool is_folder = false;
};

}  // namespace zof::app
