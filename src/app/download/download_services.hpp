// The receiving side as the command frames see it: previews and the
// download engine behind the PreviewService and DownloadEngine interfaces.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/download/limits.hpp"
#include "app/transfer/services.hpp"

namespace zof::app {

// preview_ticket's work inside the frame's shared hold of the cache lock:
// the transfer details with a private control, then our endpoint's close.
Task<Result<PreviewSummary>> preview_transfer(std::string ticket, std::filesystem::path cache_root,
                                              TransferLimits limits = transfer_limits());

class TicketPreviewService final : public PreviewService {
 public:
  TicketPreviewService() = default;
#ifdef ZOF_TEST_HOOKS
  explicit TicketPreviewService(TransferLimits limits) : limits_(limits) {}
#endif
  Task<Result<PreviewSummary>> preview(std::string ticket, std::filesystem::path cache_root) override;

 private:
  TransferLimits limits_ = transfer_limits();
};

class CacheDownloadEngine final : public DownloadEngine {
 public:
  CacheDownloadEngine() = default;
#ifdef ZOF_TEST_HOOKS
  explicit CacheDownloadEngine(DownloadSettings settings) : settings_(std::move(settings)) {}
#endif
  Task<Result<DownloadOutcome>> run(DownloadRequest request) override;

 private:
  DownloadSettings settings_;
};

struct DownloadServices {
  std::shared_ptr<PreviewService> previews;
  std::shared_ptr<DownloadEngine> downloads;
};

// The real services, with the fixed limits.
DownloadServices make_download_services();
#ifdef ZOF_TEST_HOOKS
DownloadServices make_download_services(DownloadSettings settings);
#endif

}  // namespace zof::app
