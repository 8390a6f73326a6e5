/*
 * Serves small reads by copying out of one cached, aligned stretch of the file, and passes large
 * or uncovered ones straight to pread_all. Copies of the returned callable share that window
 * without a lock.
 */
#include "store/window_reader.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "store/files.hpp"

namespace zof::store {
namespace {

struct Window {
  std::vector<std::uint8_t> buf;
  std::uint64_t start = 0;
  std::size_t len = 0;  // bytes of buf that hold the file from start

  // Compares by subtraction, so offset + n is never formed and cannot overflow.
  bool covers(std::uint64_t offset, std::size_t n) const {
    return offset >= start && offset - start <= len && n <= len - (offset - start);
  }
};

}  // namespace

verified::ReadAt window_reader(int fd, std::filesystem::path path, std::uint64_t file_len, std::size_t window) {
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(window, file_len));
  auto w = std::make_shared<Window>();
  return [fd, path = std::move(path), size, w](std::uint64_t offset, std::span<std::uint8_t> out) -> Status {
    if (out.empty()) return ok();
    // Also takes every read when file_len or window is 0, which keeps the modulo below from
    // dividing by zero.
    if (out.size() >= size) return pread_all(fd, out, offset, path);
    if (!w->covers(offset, out.size())) {
      // With size 1024, offset 5000 gives start 4096.
      const std::uint64_t start = offset - offset % size;
      w->buf.resize(size);
      // Emptied first, so a failed refill cannot leave old bounds over overwritten bytes.
      w->len = 0;
      ZOF_TRY(std::size_t got, pread_up_to(fd, w->buf, start, path));
      w->start = start;
      w->len = got;
      if (!w->covers(offset, out.size())) return pread_all(fd, out, offset, path);
    }
    std::memcpy(out.data(), w->buf.data() + (offset - w->start), out.size());
    return ok();
  };
}

}  // namespace zof::store
