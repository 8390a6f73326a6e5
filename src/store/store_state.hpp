// The store's private state, shared by its source files (not for users).
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "store/files.hpp"
#include "store/partial.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace zof::store {
namespace detail {

// The in-memory tags: how many TempTags (and writers) hold each tag.
struct Protections {
  std::mutex mu;
  std::map<Tag, std::uint64_t> counts;

  void add(const Tag& tag);
  void remove(const Tag& tag);
  std::vector<Tag> snapshot();
};

// Open files of one blob for reading. For a referenced file the data is
// that file, checked when it was opened.
struct BlobFiles {
  Fd data;
  std::filesystem::path data_path;
  Fd outboard;  // absent for blobs of one group
  std::filesystem::path outboard_path;
  std::optional<FileIdentity> identity;  // a referenced file: as it was checked
};

}  // namespace detail

struct CompleteBlob {
  std::uint64_t size = 0;
  std::optional<RefRecord> ref;  // set: data kept in that file
};

using Entry = std::variant<CompleteBlob, std::shared_ptr<PartialBlob>>;

struct Store::State {
  std::filesystem::path root;
  std::filesystem::path blobs_dir;
  std::filesystem::path tmp_dir;
  std::filesystem::path tags_path;
  std::string registry_key;
  StoreOptions options;

  mutable std::mutex mu;  // before any PartialBlob's own mutex
  Fd lock;
  bool closed = false;
  std::unordered_map<Hash, Entry> blobs;
  std::map<std::string, Tag> tags;
  std::shared_ptr<detail::Protections> protections = std::make_shared<detail::Protections>();
  std::atomic<std::uint64_t> temp_counter{0};

  BlobPaths paths(const Hash& hash) const { return BlobPaths::of(blobs_dir, hash); }
  // A fresh name under tmp/.
  std::filesystem::path temp_path(std::string_view what);
  Status check_open() const;
  TempTag protect(const Tag& tag);  // call with mu held
  PartialOptions partial_options(const Hash& hash) const;
};

// Opens a referenced file and checks that it is still the file that was
// imported, unchanged.
Result<Fd> open_referenced(const RefRecord& ref);
// The same check without opening: still that file, unchanged (a stat).
bool reference_current(const RefRecord& ref);

// Removes a complete blob's files: the name that makes it complete first,
// then the outboard. A reference's file is not the store's and stays.
Status remove_complete_files(const BlobPaths& p, const CompleteBlob& c);

// A complete blob's files, open for reading (a referenced file is checked
// to be the one imported).
Result<std::shared_ptr<detail::BlobFiles>> open_complete(const BlobPaths& p, const CompleteBlob& c);

// Persisted named tags.
Result<std::map<std::string, Tag>> load_tags(const std::filesystem::path& path);
Status save_tags(const std::map<std::string, Tag>& tags, const std::filesystem::path& path,
                 const std::filesystem::path& temp, bool durable);

// Writes the bytes of an open file into a new file at `target` (O_EXCL).
Status copy_to_new_file(int src, const std::filesystem::path& src_path, std::uint64_t size,
                        const std::filesystem::path& target, const ExportProgress& progress);

}  // namespace zof::store
