// From a ticket to a validated TransferDetails: the ticket's directory in
// the transfer cache and its store, our endpoint (handed to the control so a
// pause or cancel can close it), the connection to the sender, and the
// share's bookkeeping blobs (root, name table, metadata record) checked
// against each other. Every rule about what a receiver accepts from a sender
// is applied here or in share_layout.hpp.
#pragma once

#include <filesystem>
#include <string>

#include "app/download/details.hpp"
#include "app/download/limits.hpp"
#include "app/transfer/download_control.hpp"
#include "base/async.hpp"
#include "base/error.hpp"

namespace zof::app {

// The ticket's directory below the cache root: "ticket-" and the root hash
// in lower-case hex.
std::filesystem::path ticket_dir_of(const std::filesystem::path& cache_root, const Bytes32& root);

// The download's own control for a download; a private one for a preview.
Task<Result<TransferDetails>> fetch_transfer_details(std::string ticket, std::filesystem::path cache_root,
                                                     DownloadControl& control,
                                                     TransferLimits limits = transfer_limits());

}  // namespace zof::app
