/*
 * Adapts the blob store's asynchronous exports to the BlobExporter interface. Each method wraps
 * the 32-byte hash in the store's type and awaits the store's task; the two exports map its result
 * to an ExportEnd, while adoption passes the status on. The only state is the shared store handle.
 */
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

Task<Result<app::ExportEnd>> StoreExporter::export_blob_linked(const Bytes32& hash, const std::filesystem::path& target,
                                                          std::function<void(std::uint64_t)> on_progress) {
  auto exporting = store_->export_blob_linked_async(blake3::Hash{hash}, target, std::move(on_progress));
  Result<store::ExportedAs> done = co_await std::move(exporting);
  if (!done.ok()) co_return std::move(done).error();
  // Only Linked leaves the caller owing adopt_export or a removal; any other way of exporting
  // counts as a finished copy.
  co_return *done == store::ExportedAs::Link ? app::ExportEnd::Linked : app::ExportEnd::Completed;
}

Task<Status> StoreExporter::adopt_export(const Bytes32& hash, const std::filesystem::path& final_path) {
  auto adopting = store_->adopt_export_async(blake3::Hash{hash}, final_path);
  Status done = co_await std::move(adopting);
  co_return done;
}

}  // namespace zof::app
