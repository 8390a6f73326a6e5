// The receiver's network steps with their time limits: connecting to the
// sender, closing our endpoint, and reading a blob fetch's items.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/transfer/download_control.hpp"
#include "base/async.hpp"
#include "base/error.hpp"
#include "blobs/fetch.hpp"
#include "net/connection.hpp"
#include "net/endpoint.hpp"

namespace zof::app {

using SteadyDuration = std::chrono::steady_clock::duration;
using SteadyTime = std::chrono::steady_clock::time_point;

struct ConnectOutcome {
  net::Connection connection;  // set on success
  bool timed_out = false;
  std::optional<Error> error;  // set on failure other than the time-out
  bool ok() const { return static_cast<bool>(connection); }
};

// Dials the sender with the blob protocol; gives up after limit.
Task<ConnectOutcome> connect_within(std::shared_ptr<net::Endpoint> endpoint, net::EndpointAddr sender,
                                    SteadyDuration limit);

// Closes our endpoint, waiting at most limit; then writes "endpoint close
// timed out; continuing" and goes on.
Task<void> close_endpoint_within(std::shared_ptr<net::Endpoint> endpoint, SteadyDuration limit);

// The endpoint as a pause or cancel sees it (DownloadControl's slot).
class ControlledEndpoint final : public ClosableEndpoint {
 public:
  ControlledEndpoint(std::shared_ptr<net::Endpoint> endpoint, SteadyDuration limit)
      : endpoint_(std::move(endpoint)), limit_(limit) {}
  Task<void> close() override;

 private:
  std::shared_ptr<net::Endpoint> endpoint_;
  SteadyDuration limit_;
};

enum class FetchEndKind {
  Completed,   // the final item: the blob is complete in the store
  EndedEarly,  // the items stopped without a final one
  Failed,      // an error item
  TimedOut,    // no item before the wait's end
  TooLarge,    // the blob grew past the caller's cap; the fetch was dropped
};

struct FetchEnd {
  FetchEndKind kind = FetchEndKind::EndedEarly;
  std::optional<Error> error;  // Failed
};

struct FetchWait {
  std::optional<SteadyTime> deadline;       // for the whole fetch
  std::optional<SteadyDuration> per_item;   // restarted by every item
  std::uint64_t max_offset = UINT64_MAX;    // bytes this fetch may store
};

// Reads a fetch's items to its end. on_progress (may be empty) sees the
// offset of every progress item. Returning ends the caller's interest: when
// the receiver is dropped the fetch stops at its next step.
Task<FetchEnd> read_fetch(QueueReceiver<blobs::FetchItem>& items, FetchWait wait,
                          std::function<void(std::uint64_t)> on_progress);

}  // namespace zof::app
