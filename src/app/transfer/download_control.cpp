/*
 * Stores the endpoint before reading the stop request, while stop_download works the other way
 * round, so a stop arriving in between is not missed.
 */
#include "app/transfer/download_control.hpp"

namespace zof::app {

StopRequest DownloadControl::read_stop_request() {
  auto lock = stop_request.lock();
  return lock.ok() ? **lock : StopRequest::None;
}

Status DownloadControl::store_endpoint(std::shared_ptr<ClosableEndpoint> endpoint) {
  {
    ZOF_TRY(auto slot, endpoint_slot.lock());
    *slot = std::move(endpoint);
  }
  if (read_stop_request() != StopRequest::None) return Error("Download stopped.");
  return {};
}

}  // namespace zof::app
