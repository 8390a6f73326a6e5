// The work behind the transfer commands, as interfaces: the sharing module
// prepares and tears down shares, the download module previews and downloads.
// The frames here own only the state handling around them, so tests drive the
// frames with doubles and the real work plugs in without touching them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/transfer/cache_lock.hpp"
#include "app/transfer/download_control.hpp"
#include "app/transfer/event.hpp"
#include "app/transfer/share_slot.hpp"
#include "base/async.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace zof::app {

struct ShareRequest {
  std::string path;         // unchanged from the command
  std::string ticket_type;  // "id" or "full", already checked
};

// What send_file answers: {"ticket", "fingerprint", "port"} in this order.
struct ShareResult {
  std::string ticket;
  std::string fingerprint;
  std::optional<std::uint16_t> port;  // null when the endpoint runs on random ports
};
json::object to_json(const ShareResult& r);

struct PreparedShare {
  ShareHandle handle;
  ShareResult result;
};

class ShareService {
 public:
  virtual ~ShareService() = default;
  // Turns a path into a running share. The events sender belongs to the share
  // from here on; the share's queue closes when the share drops every copy.
  virtual Task<Result<PreparedShare>> prepare(ShareRequest request, EventSender events) = 0;
  // Ends the share and removes its workspace. Never fails; problems are
  // diagnostic lines.
  virtual Task<void> teardown(ShareHandle handle) = 0;
};

struct DownloadRequest {
  std::string ticket;
  std::filesystem::path save_dir;
  std::filesystem::path cache_root;
  std::shared_ptr<DownloadControl> control;
  EventSender events;
  // The engine holds it exclusively for its whole run.
  CacheLock* cache_lock = nullptr;
};

struct DownloadOutcome {
  std::string name;  // the final name in the save folder
  bool from_cache = false;
};

class DownloadEngine {
 public:
  virtual ~DownloadEngine() = default;
  virtual Task<Result<DownloadOutcome>> run(DownloadRequest request) = 0;
};

// preview_ticket's answer: {"name", "size", "files"} in this order.
struct PreviewSummary {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t files = 0;
};
json::object to_json(const PreviewSummary& s);

class PreviewService {
 public:
  virtual ~PreviewService() = default;
  // Fetches and validates the share's description; runs under a shared hold
  // of the cache lock that the caller has already taken. Closes its endpoint.
  virtual Task<Result<PreviewSummary>> preview(std::string ticket, std::filesystem::path cache_root) = 0;
};

}  // namespace zof::app
