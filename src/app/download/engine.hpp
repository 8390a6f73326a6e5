// The download engine behind receive_file: every missing byte of a share
// into the ticket's directory of the transfer cache, up to three attempts
// through broken connections and stalls, progress events, the export into
// the save folder, and the completion ping to the sender.
#pragma once

#include "app/download/limits.hpp"
#include "app/transfer/services.hpp"
#include "base/async.hpp"
#include "base/error.hpp"

namespace zof::app {

// Holds request.cache_lock exclusively for the whole run. On failure the
// ticket directory keeps what was fetched, except after a cancel, which
// deletes it.
Task<Result<DownloadOutcome>> run_download(DownloadRequest request, DownloadSettings settings = {});

}  // namespace zof::app
