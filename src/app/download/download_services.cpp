/*
 * Connects the preview and download interfaces to the coroutines that do the work. A preview
 * fetches the transfer details, keeps a summary and closes its endpoint; a download is handed on
 * to run_download.
 */
#include "app/download/download_services.hpp"

#include "app/download/engine.hpp"
#include "app/download/peer_calls.hpp"
#include "app/download/transfer_details.hpp"
#include "store/store.hpp"

namespace zof::app {

Task<Result<PreviewSummary>> preview_transfer(std::string ticket, std::filesystem::path cache_root,
                                              TransferLimits limits) {
  // Nothing ever stops a preview; the control only receives its endpoint.
  DownloadControl control;
  auto fetching = fetch_transfer_details(std::move(ticket), std::move(cache_root), control, limits);
  // On failure the endpoint, store and connection are simply dropped.
  ZOF_CO_TRY(TransferDetails d, co_await std::move(fetching));
  // Taken before the endpoint closes; the file count comes from the validated list.
  PreviewSummary summary{d.name, d.size, static_cast<std::uint64_t>(d.files.size())};
  // Our connection handle is let go before the endpoint it belongs to is closed.
  d.connection = net::Connection();
  auto closing = close_endpoint_within(d.endpoint, limits.endpoint_close);
  co_await std::move(closing);
  co_return summary;
}

Task<Result<PreviewSummary>> TicketPreviewService::preview(std::string ticket, std::filesystem::path cache_root) {
  auto previewing = preview_transfer(std::move(ticket), std::move(cache_root), limits_);
  co_return co_await std::move(previewing);
}

Task<Result<DownloadOutcome>> CacheDownloadEngine::run(DownloadRequest request) {
  // Settings are passed by value, so each run works on its own copy and the engine can be used
  // again.
  auto running = run_download(std::move(request), settings_);
  co_return co_await std::move(running);
}

DownloadServices make_download_services() {
  return DownloadServices{std::make_shared<TicketPreviewService>(), std::make_shared<CacheDownloadEngine>()};
}

#ifdef ZOF_TEST_HOOKS
DownloadServices make_download_services(DownloadSettings settings) {
  // Braced initializers are evaluated left to right, so the limits are read before the next line
  // moves the settings away.
  return DownloadServices{std::make_shared<TicketPreviewService>(settings.limits),
                          std::make_shared<CacheDownloadEngine>(std::move(settings))};
}
#endif

}  // namespace zof::app
