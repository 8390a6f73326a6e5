// The backend's one shared state. One lock per field, each held for a few
// steps and never across a wait; lock order: share before completed_downloads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/transfer/download_control.hpp"
#include "app/transfer/download_gate.hpp"
#include "base/guarded.hpp"
#include "app/transfer/share_slot.hpp"

namespace zof::app {

struct AppState {
  Guarded<ShareSlot> share{ShareIdle{}};
  Guarded<std::shared_ptr<DownloadControl>> download;
  Guarded<std::uint32_t> completed_downloads{0u};
  DownloadGate download_gate;
  Guarded<std::optional<std::filesystem::path>> last_received;
};

}  // namespace zof::app
