// Random-access readers the encoder pulls blob data and outboard bytes from.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace zof::verified {

// Fills `out` with the bytes at [offset, offset + out.size()); anything less
// is an error.
using ReadAt = std::function<Status(std::uint64_t offset, std::span<std::uint8_t> out)>;

// Reads from memory that outlives the reader.
ReadAt memory_reader(ByteSpan data);
// Reads an open file with positioned reads; the descriptor must outlive the
// reader. Reading past the end of the file is an error.
ReadAt file_reader(int fd);

}  // namespace zof::verified
