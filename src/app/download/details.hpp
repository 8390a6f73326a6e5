// The validated description of a share that a receiver builds from a ticket
// (fetch_transfer_details), with the live handles of the transfer that built
// it. The export reads only the names, files and kind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "net/connection.hpp"
#include "net/types.hpp"

namespace zof::net {
class Endpoint;
}
namespace zof::store {
class Store;
}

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

  // Live handles, empty where only the description is needed (export tests).
  std::shared_ptr<store::Store> store;      // the ticket's store in ticket_dir
  std::shared_ptr<net::Endpoint> endpoint;  // ours, also in the download's control
  net::Connection connection;               // to the sender, blob protocol
  net::EndpointAddr sender;                 // the sender's address from the ticket
};

}  // namespace zof::app
