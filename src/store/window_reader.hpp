// Reads a blob's files for the encoder through an aligned window. The
// encoder asks for one 16 KiB group or one 64-byte parent pair at a time, in
// nearly the files' order, and a system call per ask cost more than copying
// the bytes (34,000 reads for a 256 MiB blob, half of them 64 bytes long).
#pragma once

#include <cstdint>
#include <filesystem>

#include "verified/reader.hpp"

namespace zof::store {

// Serves reads of `fd` from a window of up to `window` bytes, aligned to its
// own size and no larger than `file_len`, refilled when a read falls outside
// it. Bytes the window holds are not read again, so the ranges asked for
// must not change once the reader is made: a complete blob, or the groups a
// partial blob already held. The rest of the file may change (a partial blob
// still being received): bytes beyond what is asked are read but never
// handed out, and a window cut short by the file's end is refilled when a
// read goes past it. A read the window cannot cover (it crosses the window's
// end, or the file ends early) is read directly, so its error is the file's
// own. fd must outlive the reader.
verified::ReadAt window_reader(int fd, std::filesystem::path path, std::uint64_t file_len, std::size_t window);

}  // namespace zof::store
