// The link between a running receive_file, its download task and a pause or
// cancel: the download's live endpoint (so a stop can close it) and the stop
// request. Shared; lives as long as its last holder.
#pragma once

#include <memory>

#include "base/guarded.hpp"
#include "base/async.hpp"

namespace zof::app {

// The part of a peer endpoint that a stop needs: closing it, which makes the
// engine's next network step fail.
class ClosableEndpoint {
 public:
  virtual ~ClosableEndpoint() = default;
  // Completes when the endpoint is closed. The caller bounds the wait.
  virtual Task<void> close() = 0;
};

enum class StopRequest { None, Pause, Cancel };

struct DownloadControl {
  Guarded<std::shared_ptr<ClosableEndpoint>> endpoint_slot;
  Guarded<StopRequest> stop_request{StopRequest::None};

  // The stop request; None when its lock is broken.
  StopRequest read_stop_request();

  // For the details step of a download: puts the freshly bound endpoint into
  // the slot (replacing any previous one), then fails with "Download stopped."
  // when a pause or cancel has already arrived.
  Status store_endpoint(std::shared_ptr<ClosableEndpoint> endpoint);
};

}  // namespace zof::app
