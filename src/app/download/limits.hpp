// The fixed time limits of previews and downloads, and what else a test
// build may change (free-space readings). Shipped builds always use the
// defaults; only ZOF_TEST_HOOKS builds read overrides or construct the
// services with other settings.
#pragma once

#include <chrono>
#include <functional>

#include "app/download/free_space.hpp"

namespace zof::app {

struct TransferLimits {
  using Duration = std::chrono::steady_clock::duration;
  Duration connect = std::chrono::seconds{30};         // first connection to the sender
  Duration details = std::chrono::seconds{60};         // each of the two bookkeeping phases
  Duration reconnect = std::chrono::seconds{30};       // attempts 2 and 3
  Duration stall = std::chrono::seconds{120};          // without a progress item
  Duration probe = std::chrono::seconds{10};           // is the sender still there
  Duration ping = std::chrono::seconds{5};             // the completion ping, whole exchange
  Duration endpoint_close = std::chrono::seconds{10};  // our endpoint's close
  Duration retry_pause = std::chrono::seconds{2};      // before attempt n+1: n times this
};

inline constexpr unsigned kDownloadAttempts = 3;

// The limits above. Builds with test hooks let the environment shorten them
// (ZOF_TEST_CONNECT_LIMIT_MS, ZOF_TEST_DETAILS_LIMIT_MS,
// ZOF_TEST_RECONNECT_LIMIT_MS, ZOF_TEST_STALL_LIMIT_MS, ZOF_TEST_PROBE_LIMIT_MS,
// ZOF_TEST_PING_LIMIT_MS, ZOF_TEST_ENDPOINT_CLOSE_LIMIT_MS,
// ZOF_TEST_RETRY_PAUSE_MS), so that tests with real processes need not wait
// two minutes for a stall.
TransferLimits transfer_limits();

struct DownloadSettings {
  TransferLimits limits = transfer_limits();
  FreeSpaceReader free_space = system_free_space;
#ifdef ZOF_TEST_HOOKS
  // Called with a file's index and its offset at each progress item (it may
  // throw, as a fault in a fetch worker would).
  std::function<void(std::size_t file, std::uint64_t offset)> on_file_progress;
#endif
};

}  // namespace zof::app
