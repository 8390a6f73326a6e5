// Hashing a blob and building its outboard in the same pass.
//
// The outboard is the list of the blob's parent nodes (tree.hpp) in
// pre-order, 64 bytes each (left chaining value, right chaining value):
// outboard_size(size) bytes, empty for a blob of one group. With it and the
// data, any range of groups can be sent with its proof without hashing
// anything again.
//
// Parents reach the caller through an OutboardSink as runs of consecutive
// numbers: the parents of each subtree hashed as one piece come as one run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "blake3/blake3.hpp"
#include "verified/tree.hpp"

namespace zof::verified {

// Parents first_index, first_index + 1, ... (pairs.size() / 64 of them).
using OutboardSink = std::function<Status(std::uint64_t first_index, ByteSpan pairs)>;
// Blob bytes [offset, offset + data.size()).
using DataSink = std::function<Status(std::uint64_t offset, ByteSpan data)>;
// Bytes hashed so far; returning false cancels.
using Progress = std::function<bool(std::uint64_t bytes_done)>;

struct HashOptions {
  // Hashing threads; 0: one per core. Small blobs use fewer.
  unsigned threads = 1;
  // Where the outboard goes; none: hash only.
  OutboardSink outboard;
  // Sees every byte once, in pieces (for copying while hashing).
  DataSink data;
  // Called on the calling thread every few megabytes and at the end.
  Progress progress;
};
// With more than one thread the two sinks are called from the hashing
// threads, possibly at the same time, always for disjoint ranges (positioned
// writes need no lock).

struct Outboard {
  blake3::Hash root;
  Bytes data;  // outboard_size(size) bytes
};

// Root hash and outboard of a blob in memory.
Outboard compute_outboard(ByteSpan data, unsigned threads = 1);
// Root hash of a blob in memory, the outboard and data going to the sinks.
Result<blake3::Hash> hash_blob(ByteSpan data, const HashOptions& options);
// The same for `size` bytes of an open file, read with large positioned
// reads from offset 0. A file shorter than `size` is an error.
Result<blake3::Hash> hash_file(int fd, std::uint64_t size, const HashOptions& options);

// Incremental form for data that arrives in pieces (the size must be known
// up front: the outboard's order depends on it). Single-threaded.
class OutboardHasher {
 public:
  explicit OutboardHasher(std::uint64_t size, OutboardSink sink = {});
  ~OutboardHasher();
  OutboardHasher(OutboardHasher&&) noexcept;
  OutboardHasher& operator=(OutboardHasher&&) noexcept;

  // Fails when the data goes past `size` or the sink fails.
  Status update(ByteSpan data);
  // Fails unless exactly `size` bytes came.
  Result<blake3::Hash> finalize();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zof::verified
