// Opening a TUN device inside a named network namespace without moving the
// whole process there: the device belongs to the namespace its file was
// opened in, so only the opening thread visits it.
#pragma once

#include <string>

#include "base/error.hpp"

namespace zof::netlab {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct TunDevice {
  Fd fd;           // non-blocking
  bool vnet_header;  // reads and writes carry a virtio-net header
};

// Attaches to (or creates) the TUN device `dev` in `netns` (a name under
// /run/netns, or a path to a namespace file). With `offload`, the device
// takes TCP (and, where the kernel has it, UDP) segmentation bursts.
Result<TunDevice> open_tun(const std::string& netns, const std::string& dev, bool offload);

}  // namespace zof::netlab
