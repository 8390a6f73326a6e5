// The store's small binary records: the state of a partial blob and the
// reference to a file kept outside the store. Each starts with an 8-byte
// magic and ends with the first 16 bytes of the BLAKE3 hash of what precedes
// them, so that a damaged or torn record is refused instead of believed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "store/group_set.hpp"

namespace zof::store {

// What a partial blob has: its size once proven, and the chunk groups that
// are written and verified. Records are rewritten in place in two slots
// taking turns; the valid one with the higher sequence number is current.
struct PartialRecord {
  std::uint64_t seq = 0;
  std::optional<std::uint64_t> size;
  GroupSet groups;
};
// magic, varint body length, body (seq, size flag and size, groups), seal.
Bytes encode_partial_record(const PartialRecord& r);
// Reads the record at the start of `data` (bytes after it are ignored: a slot
// may hold the tail of a longer, older record). Refuses claims of groups at
// or past max_groups.
Result<PartialRecord> decode_partial_record(ByteSpan data, std::uint64_t max_groups);

// What identifies a file's content without reading it: the same inode of the
// same device with the same size and time stamps. ctime changes with every
// write (and cannot be set back by a program), so an edit that restores
// mtime is still noticed.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
FileIdentity identity_of(const struct stat& st);

struct RefRecord {
  std::filesystem::path path;  // absolute
  FileIdentity identity;
};
Bytes encode_ref_record(const RefRecord& r);
Result<RefRecord> decode_ref_record(ByteSpan data);

}  // namespace zof::store
