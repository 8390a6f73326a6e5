/*
 * Opens a TUN device in another network namespace and sets its packet format and offloads.
 * open_tun() uses NetnsVisit to switch the calling thread over just for the open, then configures
 * the descriptor with ioctls after the thread is back. Fd owns every descriptor, so each early
 * return closes what was opened so far, and failures come back as an Error carrying the errno
 * text.
 */
#include "tun.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/diag.hpp"

// UDP segmentation offload arrived in Linux 6.2, after the headers we build with.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

namespace zof::netlab {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // release() leaves the source at -1, so exactly one object closes the descriptor.
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Reads errno while the return value is being built, before the caller's locals are destroyed and
// their close() calls can change it.
Error sys_error(std::string what) { return Error(str_cat(what, ": ", std::strerror(errno))); }

// Enters a network namespace for the lifetime of the object (this thread only).
class NetnsVisit {
 public:
  static Result<NetnsVisit> enter(const std::string& netns) {
    std::string path = netns.find('/') == std::string::npos ? "/run/netns/" + netns : netns;
    // setns() moves only the calling thread, so the way home must be this thread's own namespace;
    // /proc/self would give the main thread's.
    Fd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (home.get() < 0) return sys_error("cannot open this thread's network namespace");
    Fd target(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (target.get() < 0) return sys_error(str_cat("cannot open network namespace ", path));
    if (::setns(target.get(), CLONE_NEWNET) != 0) {
      return sys_error(str_cat("cannot enter network namespace ", path));
    }
    return NetnsVisit(std::move(home));
  }
  NetnsVisit(NetnsVisit&&) = default;
  NetnsVisit& operator=(NetnsVisit&&) = delete;
  ~NetnsVisit() {
    // A moved-from visit holds -1 and does nothing here, so only the final owner switches the
    // thread back.
    if (home_.get() >= 0 && ::setns(home_.get(), CLONE_NEWNET) != 0) {
      diag(str_cat("linkemu: cannot return to the original network namespace: ", std::strerror(errno)));
    }
  }

 private:
  explicit NetnsVisit(Fd home) : home_(std::move(home)) {}
  Fd home_;
};

}  // namespace

Result<TunDevice> open_tun(const std::string& netns, const std::string& dev, bool offload) {
  // The name needs room for its terminating NUL: with IFNAMSIZ at 16, 15 characters is the longest
  // accepted, and the memcpy below copies the NUL too.
  if (dev.size() >= IFNAMSIZ) return Error(str_cat("device name too long: ", dev));
  Fd fd;
  {
    // The visit ends with this block, also when the open fails, while fd is declared outside so
    // that it survives.
    ZOF_TRY(auto visit, NetnsVisit::enter(netns));
    fd = Fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return sys_error("cannot open /dev/net/tun");
  }
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, dev.c_str(), dev.size() + 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
    return sys_error(str_cat("cannot attach to TUN device ", dev, " in ", netns));
  }
  if (offload) {
    unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    // Older kernels refuse the UDP flags; fall back to TCP only.
    if (::ioctl(fd.get(), TUNSETOFFLOAD, base | TUN_F_USO4 | TUN_F_USO6) == 0) {
      // The flag reports the virtio-net header requested by IFF_VNET_HDR, so the TCP-only fallback
      // below also returns true.
      return TunDevice{std::move(fd), true};
    }
    if (::ioctl(fd.get(), TUNSETOFFLOAD, base) != 0) {
      return sys_error(str_cat("cannot enable offloads on ", dev));
    }
  } else if (::ioctl(fd.get(), TUNSETOFFLOAD, 0u) != 0) {
    return sys_error(str_cat("cannot disable offloads on ", dev));
  }
  return TunDevice{std::move(fd), offload};
}

}  // namespace zof::netlab
