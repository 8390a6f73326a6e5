// zof-linkemu: a user-space link emulator for the network lab. This kernel has
// no netem, so delay and loss between two network namespaces come from here:
// one TUN device in each namespace, and one thread per direction that reads
// packets, decides their fate with a Shaper and writes them to the other side
// when their release time comes.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/diag.hpp"
#include "frame.hpp"
#include "link_config.hpp"
#include "packet_ring.hpp"
#include "shaper.hpp"
#include "tun.hpp"

namespace zof::netlab {
namespace {

// A TUN read returns at most one 64 KiB offload burst behind its header.
constexpr std::size_t kMaxFrame = kVnetHeaderLen + 65536;
constexpr int kReadBatch = 64;

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Written by one direction's thread only, read by the main thread for reports.
template <class T>
class BasicCounter {
 public:
  void add(T n) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  void raise_to(T n) {
    if (n > v_.load(std::memory_order_relaxed)) v_.store(n, std::memory_order_relaxed);
  }
  T get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> v_{0};
};
using Counter = BasicCounter<std::uint64_t>;

struct Counters {
  Counter in_packets, in_bytes, out_packets, out_bytes;
  Counter lost, queue_full, overflow, write_errors;
  // How far from its release time each packet went out (negative: early).
  BasicCounter<std::int64_t> offset_ns_sum, late_ns_max;
};

struct Direction {
  std::string name;
  int in_fd;
  int out_fd;
  bool vnet_header;
  std::uint32_t overhead_bytes;
  Shaper shaper;
  PacketRing ring;
  Counters counters;
};

std::string report(const Direction& d) {
  const Counters& c = d.counters;
  std::uint64_t out = c.out_packets.get();
  return str_cat("linkemu ", d.name, ": in ", c.in_packets.get(), " packets ", c.in_bytes.get(),
                 " bytes, out ", out, " packets ", c.out_bytes.get(), " bytes, dropped loss ",
                 c.lost.get(), " queue ", c.queue_full.get(), " overflow ", c.overflow.get(),
                 " write ", c.write_errors.get(), ", release offset avg ",
                 out == 0 ? 0 : c.offset_ns_sum.get() / static_cast<std::int64_t>(out) / 1000,
                 " us, late max ", c.late_ns_max.get() / 1000, " us");
}

// Writes every packet whose release time has come, or comes within `early_ns`.
void release_due(Direction& d, std::int64_t now, std::int64_t early_ns) {
  while (!d.ring.empty() && d.ring.front_release_ns() <= now + early_ns) {
    std::int64_t offset = now - d.ring.front_release_ns();
    std::span<const std::byte> frame = d.ring.front();
    WireCost cost = wire_cost(frame, d.vnet_header);
    if (::write(d.out_fd, frame.data(), frame.size()) < 0) {
      d.counters.write_errors.add(cost.segments);
    } else {
      d.counters.out_packets.add(cost.segments);
      d.counters.out_bytes.add(cost.ip_bytes);
      d.counters.offset_ns_sum.add(offset * static_cast<std::int64_t>(cost.segments));
      d.counters.late_ns_max.raise_to(offset);
    }
    d.ring.pop();
  }
}

// Reads up to a batch of packets and queues the ones that survive; stops
// early when the oldest queued packet falls due, so that reading a backlog of
// 64 KiB bursts never holds up releases. Returns false when the device
// failed; sets `drained` when nothing more was waiting.
bool read_batch(Direction& d, std::span<std::byte> scratch, std::int64_t early_ns, bool& drained) {
  drained = false;
  for (int n = 0; n < kReadBatch;) {
    std::span<std::byte> slot = d.ring.reserve(kMaxFrame);
    std::span<std::byte> target = slot.empty() ? scratch : slot;
    ssize_t got = ::read(d.in_fd, target.data(), target.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        drained = true;
        return true;
      }
      diag(str_cat("linkemu ", d.name, ": read failed: ", std::strerror(errno)));
      return false;
    }
    ++n;
    std::int64_t now = monotonic_ns();
    auto frame = target.first(static_cast<std::size_t>(got));
    WireCost cost = wire_cost(frame, d.vnet_header);
    d.counters.in_packets.add(cost.segments);
    d.counters.in_bytes.add(cost.ip_bytes);
    if (slot.empty()) {
      d.counters.overflow.add(cost.segments);
      continue;
    }
    auto decision = d.shaper.admit(now, cost.ip_bytes + cost.segments * d.overhead_bytes);
    switch (decision.verdict) {
      case Shaper::Verdict::kLost: d.counters.lost.add(cost.segments); break;
      case Shaper::Verdict::kQueueFull: d.counters.queue_full.add(cost.segments); break;
      case Shaper::Verdict::kForward: d.ring.commit(frame.size(), decision.release_ns); break;
    }
    if (!d.ring.empty() && d.ring.front_release_ns() <= now + early_ns) return true;
  }
  return true;
}

// One direction's loop, until `stop_fd` becomes readable or a device fails.
void forward(Direction& d, int stop_fd, int failed_fd, std::int64_t quantum_ns) {
  // Sleep as precisely as asked: the default slack of 50 us is several
  // packet times at a gigabit.
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  std::vector<std::byte> scratch(kMaxFrame);
  // Even so, a timed wait overshoots by tens of microseconds on a virtual
  // machine. The typical overshoot is learnt and taken off each wait, and
  // packets that fall due within it go out a little early instead of late.
  std::int64_t oversleep_ns = 0;
  for (;;) {
    release_due(d, monotonic_ns(), oversleep_ns);
    bool drained = false;
    if (!read_batch(d, scratch, oversleep_ns, drained)) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto ignored = ::write(failed_fd, &one, sizeof one);
      return;
    }
    if (!drained) continue;
    std::int64_t now = monotonic_ns();
    timespec timeout{};
    timespec* timeout_ptr = nullptr;
    std::int64_t wake_at = 0;
    if (!d.ring.empty()) {
      std::int64_t wait = d.ring.front_release_ns() - now - oversleep_ns;
      if (wait <= 0) continue;
      if (wait < quantum_ns) wait = quantum_ns;
      wake_at = now + wait;
      timeout = {static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
      timeout_ptr = &timeout;
    }
    pollfd fds[2] = {{d.in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int ready = ::ppoll(fds, 2, timeout_ptr, nullptr);
    if (ready < 0 && errno != EINTR) {
      diag(str_cat("linkemu ", d.name, ": poll failed: ", std::strerror(errno)));
      return;
    }
    if (ready == 0 && timeout_ptr != nullptr) {
      constexpr std::int64_t kMaxOversleep = 200'000;
      std::int64_t over = std::clamp<std::int64_t>(monotonic_ns() - wake_at, 0, kMaxOversleep);
      oversleep_ns += (over - oversleep_ns) / 8;
    }
    if (fds[1].revents != 0) return;
  }
}

std::size_t ring_capacity(const DirectionConfig& dir, std::uint64_t buffer_bytes) {
  constexpr std::size_t kUnlimited = std::size_t{64} << 20;
  constexpr std::size_t kMax = std::size_t{1} << 30;
  if (dir.rate_bps == 0) return kUnlimited;
  // Queued bytes plus what is in flight over the delay, with room for the
  // per-record headers of small packets, and a few offload bursts of slack.
  double in_flight = static_cast<double>(dir.rate_bps) / 8 * static_cast<double>(dir.delay_ns) / 1e9;
  double bytes = 2 * (static_cast<double>(buffer_bytes) + in_flight) + 16 * kMaxFrame;
  return bytes > static_cast<double>(kMax) ? kMax : static_cast<std::size_t>(bytes);
}

std::string describe(const DirectionConfig& dir, std::uint64_t buffer_bytes) {
  return str_cat("rate ", dir.rate_bps == 0 ? std::string("unlimited") : str_cat(dir.rate_bps, " bit/s"),
                 ", delay ", dir.delay_ns / 1000, " us, loss ", dir.loss, ", buffer ", buffer_bytes,
                 " bytes");
}

int run(const EmulatorConfig& config) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) {
    std::signal(s, SIG_DFL);
    sigaddset(&signals, s);
  }
  // Blocked before any thread starts, so only the signalfd sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  Fd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
  Fd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Fd failed_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (signal_fd.get() < 0 || stop_fd.get() < 0 || failed_fd.get() < 0) {
    diag(str_cat("linkemu: cannot create event descriptors: ", std::strerror(errno)));
    return 1;
  }

  bool offload = offload_enabled(config);
  if (offload && (config.a_to_b.loss > 0 || config.b_to_a.loss > 0)) {
    diag("linkemu: offloads are on with loss: one loss drops a whole burst");
  }
  auto tun_a = open_tun(config.netns_a, config.dev_a, offload);
  auto tun_b = tun_a ? open_tun(config.netns_b, config.dev_b, offload) : tun_a.error();
  if (!tun_b) {
    diag(str_cat("linkemu: ", tun_b.error().to_string()));
    return 1;
  }

  std::uint64_t buffer_ab = resolved_buffer_bytes(config.a_to_b, config.b_to_a);
  std::uint64_t buffer_ba = resolved_buffer_bytes(config.b_to_a, config.a_to_b);
  auto shaper_params = [&](const DirectionConfig& dir, std::uint64_t buffer, std::uint64_t salt) {
    return Shaper::Params{dir.rate_bps, dir.delay_ns, dir.loss, buffer, config.seed ^ salt};
  };
  Direction ab{"a->b", tun_a->fd.get(), tun_b->fd.get(), offload, config.a_to_b.overhead_bytes,
               Shaper(shaper_params(config.a_to_b, buffer_ab, 0xab)),
               PacketRing(ring_capacity(config.a_to_b, buffer_ab)), {}};
  Direction ba{"b->a", tun_b->fd.get(), tun_a->fd.get(), offload, config.b_to_a.overhead_bytes,
               Shaper(shaper_params(config.b_to_a, buffer_ba, 0xba)),
               PacketRing(ring_capacity(config.b_to_a, buffer_ba)), {}};
  diag(str_cat("linkemu ready: ", config.netns_a, "/", config.dev_a, " <-> ", config.netns_b, "/",
               config.dev_b, ", offloads ", offload ? "on" : "off", "; a->b ",
               describe(config.a_to_b, buffer_ab), "; b->a ", describe(config.b_to_a, buffer_ba)));

  std::jthread thread_ab([&] { forward(ab, stop_fd.get(), failed_fd.get(), config.quantum_ns); });
  std::jthread thread_ba([&] { forward(ba, stop_fd.get(), failed_fd.get(), config.quantum_ns); });

  int status = 0;
  for (bool running = true; running;) {
    pollfd fds[2] = {{signal_fd.get(), POLLIN, 0}, {failed_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      diag(str_cat("linkemu: poll failed: ", std::strerror(errno)));
      status = 1;
      break;
    }
    if (fds[1].revents != 0) {
      status = 1;
      break;
    }
    signalfd_siginfo info{};
    if (::read(signal_fd.get(), &info, sizeof info) != sizeof info) continue;
    switch (info.ssi_signo) {
      case SIGUSR1:
        diag(report(ab));
        diag(report(ba));
        break;
      case SIGHUP: break;
      default: running = false;
    }
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(stop_fd.get(), &one, sizeof one);
  thread_ab.join();
  thread_ba.join();
  diag(report(ab));
  diag(report(ba));
  return status;
}

}  // namespace
}  // namespace zof::netlab

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(zof::netlab::usage().c_str(), stdout);
    return 0;
  }
  auto config = zof::netlab::parse_args(args);
  if (!config) {
    zof::diag(zof::str_cat("linkemu: ", config.error().to_string()));
    std::fputs(zof::netlab::usage().c_str(), stderr);
    return 2;
  }
  return zof::netlab::run(*config);
}
