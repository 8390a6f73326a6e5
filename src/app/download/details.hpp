// The validated description of a share that a receiver builds from a ticket.
// Here are the fields that the export needs; the download module adds its
// live handles (store, endpoint, connection) alongside.
#pragma once

#include <cstdint>
#include <filesystem>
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

struct TransferDetails {
  std::string metadata_name;  // the share's name exactly as the sender wrote it
  std::string name;           // metadata_name made safe as a file name
  std::uint64_t size = 0;     // declared total size
  std::vector<FileEntry> files;
  bool is_folder = false;
  std::string hint;  // the short-ticket hint, or empty
  std::filesystem::path ticket_dir;
  Bytes32 root{};
};

}  // namespace zof::app
