// The store's half of the export: write one complete blob into a new file,
// or make the store's own file of it the new file and let go of it once it
// is in place. The blob store implements it; tests use a double that writes
// bytes.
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
  Linked,      // the whole blob is in the file, which is the store's own (export_blob_linked)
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
  // The same, except that where it can the store makes its own file of the
  // blob the new file instead of writing the bytes again: Linked. Until
  // adopt_export that file is still the store's as well, so the caller
  // either moves it to its final place and calls adopt_export, or removes
  // it. A blob whose file is linked already is copied.
  virtual Task<Result<ExportEnd>> export_blob_linked(const Bytes32& hash, const std::filesystem::path& target,
                                                     std::function<void(std::uint64_t)> on_progress) = 0;
  // After Linked, once the file is at `final_path`: the store lets go of the
  // file and keeps only a reference to it (a cache that stays valid while
  // the user leaves the file unchanged). An error leaves the file with the
  // user all the same; the store has then forgotten the blob.
  virtual Task<Status> adopt_export(const Bytes32& hash, const std::filesystem::path& final_path) = 0;
};

}  // namespace zof::app
