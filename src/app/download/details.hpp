// The validated description of a share that a receiver builds from a ticket
// (fetch_transfer_details), with the live handles of the transfer that built
// it. The export reads only its layout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/export/layout.hpp"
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

// The share's layout (what export reads) and what the transfer needs beside it.
struct TransferDetails : ShareLayout {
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
