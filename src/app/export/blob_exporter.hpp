// The store's half of the export: write one complete blob into a new file.
// The blob store implements it; tests use a double that writes bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"

namespace zof::app {

enum class ExportEnd {
  Completed,   // the whole blob is in the file
  EndedEarly,  // the stream stopped without its completion item
};

class BlobExporter {
 public:
  virtual ~BlobExporter() = default;
  // Creates a new file at target (never replacing an existing one) holding
  // the blob's complete content; reports bytes written so far through
  // on_progress (may be empty). An error is the store's own message.
  virtual Task<Result<ExportEnd>> export_blob(const Bytes32& hash, const std::filesystem::path& target,
                                              std::function<void(std::uint64_t)> on_progress) = 0;
};

}  // namespace zof::app
