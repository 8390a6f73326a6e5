// The export's view of a blob store: BlobExporter over zof::store::Store.
#pragma once

#include <memory>

#include "app/export/blob_exporter.hpp"
#include "store/store.hpp"

namespace zof::app {

class StoreExporter final : public app::BlobExporter {
 public:
  explicit StoreExporter(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  // Runs the store's export on the blocking pool: a new file (never
  // replacing one), by reflink, in-kernel copy or plain copy.
  Task<Result<app::ExportEnd>> export_blob(const Bytes32& hash, const std::filesystem::path& target,
                                      std::function<void(std::uint64_t)> on_progress) override;
  // A hard link to the store's data file where the save folder is on the
  // cache's file system (Store::export_blob_linked), else the copy above.
  Task<Result<app::ExportEnd>> export_blob_linked(const Bytes32& hash, const std::filesystem::path& target,
                                                  std::function<void(std::uint64_t)> on_progress) override;
  Task<Status> adopt_export(const Bytes32& hash, const std::filesystem::path& final_path) override;

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace zof::app
