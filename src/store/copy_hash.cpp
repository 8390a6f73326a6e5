/*
 * Runs a copying thread beside a hashing loop on the calling thread, joined by one counter of
 * bytes that have landed. The copier raises the counter after each piece, and the hasher reads the
 * destination only below it. An error from either side ends the work, and the copier is joined
 * before the function returns, since it uses that function's locals.
 */
#include "store/copy_hash.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/bytes.hpp"
#include "base/diag.hpp"
#include "store/files.hpp"

namespace zof::store {
namespace {

// The copier publishes each piece as it lands; the hasher follows it.
constexpr std::uint64_t kCopyPiece = 8ull << 20;
// The buffer size for hashing and for the fallback copy; a full 8 MiB piece is hashed in four
// reads.
constexpr std::size_t kReadLen = 2 << 20;

// The fields are guarded by mu while both threads run. copied never goes down, and the bytes below
// it are already in the destination.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t copied = 0;
  std::optional<Error> error;
  bool stop = false;
};

// These errors lead to plain reads and writes instead of ending the copy. If a real fault lies
// behind one, such as a bad descriptor, the read or write meets it again and reports it.
bool kernel_copy_unsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL || err == EBADF || err == EPERM;
}

void copy_all(int src, const std::filesystem::path& src_path, int dst, const std::filesystem::path& dst_path,
              std::uint64_t size, Shared& sh) {
  // The count and the error change under one lock, so the waiting hasher sees them together.
  auto publish = [&](std::uint64_t done, std::optional<Error> error = std::nullopt) {
    std::lock_guard lock(sh.mu);
    sh.copied = done;
    if (error) sh.error = std::move(error);
    sh.cv.notify_all();
  };
  auto stopped = [&] {
    std::lock_guard lock(sh.mu);
    return sh.stop;
  };
  std::uint64_t done = 0;
  bool kernel = true;
  Bytes buf;
  while (done < size && !stopped()) {
    const std::uint64_t piece = std::min(kCopyPiece, size - done);
    if (kernel) {
      // Explicit offsets leave both file positions alone, so after a short copy or a switch to the
      // fallback the work resumes at done.
      loff_t in = static_cast<loff_t>(done), out = static_cast<loff_t>(done);
      const ssize_t n = ::copy_file_range(src, &in, dst, &out, static_cast<std::size_t>(piece), 0);
      if (n > 0) {
        done += static_cast<std::uint64_t>(n);
        publish(done);
        continue;
      }
      // Zero means the source ended early. Without this return the loop would spin, as done would
      // never reach size.
      if (n == 0) {
        return publish(done, Error(str_cat("'", src_path.string(), "' ended after ", done, " bytes, expected ", size)));
      }
      if (errno == EINTR) continue;
      if (!kernel_copy_unsupported(errno)) return publish(done, os_error("cannot copy into", dst_path, errno));
      kernel = false;
      buf.resize(kReadLen);
    }
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - done));
    if (auto s = pread_all(src, std::span(buf).first(len), done, src_path); !s.ok()) return publish(done, s.error());
    if (auto s = pwrite_all(dst, ByteSpan(buf).first(len), done, dst_path); !s.ok()) return publish(done, s.error());
    done += len;
    publish(done);
  }
}

}  // namespace

Result<blake3::Hash> copy_and_hash(int src, const std::filesystem::path& src_path, int dst,
                                   const std::filesystem::path& dst_path, std::uint64_t size,
                                   const verified::OutboardSink& outboard,
                                   const std::function<void(std::uint64_t)>& progress) {
  Shared sh;
  std::thread copier([&] { copy_all(src, src_path, dst, dst_path, size, sh); });
  // A return inside this lambda ends only the hashing; the stop and join below still run. Leaving
  // with the thread unjoined would terminate the program.
  auto result = [&]() -> Result<blake3::Hash> {
    verified::OutboardHasher hasher(size, outboard);
    Bytes buf(static_cast<std::size_t>(std::min<std::uint64_t>(kReadLen, size)));
    std::uint64_t hashed = 0;
    while (hashed < size) {
      std::uint64_t available = 0;
      {
        std::unique_lock lock(sh.mu);
        // Landed bytes are hashed even if an error is already set; the error is returned once
        // nothing new is left.
        sh.cv.wait(lock, [&] { return sh.copied > hashed || sh.error; });
        if (sh.copied <= hashed) return *sh.error;
        available = sh.copied;
      }
      // Reading and hashing happen without the lock, so the copier can publish meanwhile.
      while (hashed < available) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), available - hashed));
        ZOF_CHECK(pread_all(dst, std::span(buf).first(len), hashed, dst_path));
        ZOF_CHECK(hasher.update(ByteSpan(buf).first(len)));
        hashed += len;
        if (progress) progress(hashed);
      }
    }
    return hasher.finalize();
  }();
  {
    std::lock_guard lock(sh.mu);
    // After a hashing failure this makes the copier quit at its next loop test instead of copying
    // the rest.
    sh.stop = true;
  }
  copier.join();
  if (result.ok() && sh.error) return *sh.error;
  return result;
}

}  // namespace zof::store
