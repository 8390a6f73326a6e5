#include "app/download/store_exporter.hpp"

namespace zof::app {

Task<Result<app::ExportEnd>> StoreExporter::export_blob(const Bytes32& hash, const std::filesystem::path& target,
                                                   std::function<void(std::uint64_t)> on_progress) {
  // Awaited as a named local: GCC 12 mishandles temporaries inside co_await.
  auto exporting = store_->export_blob_async(blake3::Hash{hash}, target, std::move(on_progress));
  Status done = co_await std::move(exporting);
  if (!done.ok()) co_return std::move(done).error();
  co_return app::ExportEnd::Completed;
}

}  // namespace zof::app
