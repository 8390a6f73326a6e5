// Copying a file into the store while hashing the copy.
//
// One thread copies in pieces with copy_file_range (the kernel moves the
// pages; no copy through user space), falling back to reads and writes
// where the file systems cannot. The calling thread reads back each piece
// of the store's own copy as soon as it has landed (from the page cache)
// and hashes it. So the blob's data is exactly what was hashed, whatever
// happens to the source meanwhile, and the two halves run side by side on
// two cores: about the time of hashing alone, where writing every byte
// from user space costs as much again (measured in bench/store.sh).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/error.hpp"
#include "blake3/blake3.hpp"
#include "verified/outboard.hpp"

namespace zof::store {

// Copies `size` bytes from `src` (from offset 0) into `dst` and returns the
// copy's root hash; the outboard goes to `outboard`, hashed bytes to
// `progress`. A source shorter than `size` is an error.
Result<blake3::Hash> copy_and_hash(int src, const std::filesystem::path& src_path, int dst,
                                   const std::filesystem::path& dst_path, std::uint64_t size,
                                   const verified::OutboardSink& outboard,
                                   const std::function<void(std::uint64_t)>& progress);

}  // namespace zof::store
