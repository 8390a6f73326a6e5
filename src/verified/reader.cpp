/*
 * Builds the two ReadAt callables, one over a memory span and one over a file descriptor. Both
 * either fill the whole output or return an error, and neither owns its source.
 */
#include "verified/reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/diag.hpp"

namespace zof::verified {

ReadAt memory_reader(ByteSpan data) {
  return [data](std::uint64_t offset, std::span<std::uint8_t> out) -> Status {
    // Subtracting after the first test avoids overflow in offset + out.size(). With 100 bytes, a
    // read of 20 at 90 fails because 20 > 10.
    if (offset > data.size() || out.size() > data.size() - offset) {
      return Error(str_cat("read of ", out.size(), " bytes at ", offset, " is past the end (",
                           data.size(), " bytes)"));
    }
    if (!out.empty()) std::memcpy(out.data(), data.data() + offset, out.size());
    return ok();
  };
}

ReadAt file_reader(int fd) {
  return [fd](std::uint64_t offset, std::span<std::uint8_t> out) -> Status {
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so the loop continues from where it stopped.
    while (done < out.size()) {
      ssize_t r = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error(str_cat("cannot read at offset ", offset + done, ": ", std::strerror(errno)));
      }
      if (r == 0) return Error(str_cat("the file ends before offset ", offset + out.size()));
      done += static_cast<std::size_t>(r);
    }
    return ok();
  };
}

}  // namespace zof::verified
