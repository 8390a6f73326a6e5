// Bulk transfer over one QUIC stream between two processes on loopback (or
// between two namespaces of the network lab), printing MB/s and the
// handshake time.
//
//   quic_bench [--bytes N] [--cc cubic|bbr|bbr2|reno] [--no-gso] [--no-gro]
//       forks: the parent receives, the child sends, both on 127.0.0.1.
//   quic_bench --serve ADDR [--cc ..]      receive one transfer; prints
//       "ready <endpoint id> <ip:port>" once listening.
//   quic_bench --send ID IP:PORT [--bytes N] [--cc ..]
//       send to a --serve instance.
//
// The result is one line: "quic cc=... bytes=... seconds=... MBps=...
// handshake_us=... sender_rss_mb=... receiver_rss_mb=...".
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "net/endpoint.hpp"

using namespace zof;
using namespace zof::net;
using namespace std::chrono_literals;

namespace {

// make_config offers this protocol name and send asks for it, so both processes must be built with
// the same value.
constexpr const char* kAlpn = "zof/bench/0";
// Size of the receiver's read buffer and the most the sender passes to one write.
constexpr std::size_t kChunk = 1u << 20;

struct Options {
  std::uint64_t bytes = 1ull << 30;
  CongestionControl cc = CongestionControl::Bbr2;
  bool gso = true;
  bool gro = true;
  // A non-empty serve or send_id selects the mode in main; with both empty the program forks and
  // plays both sides.
  std::string serve;  // bind address for --serve
  std::string send_id, send_addr;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "quic_bench: %s\n", what.c_str());
  std::exit(1);
}

// Accepts a decimal number with an optional binary unit, so "1.5G" gives 1610612736. Text that is
// not a number is left over as the unit and rejected, as is "KB".
std::uint64_t parse_size(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  std::string unit(end);
  if (unit == "K" || unit == "KiB") v *= 1024;
  else if (unit == "M" || unit == "MiB") v *= 1024.0 * 1024;
  else if (unit == "G" || unit == "GiB") v *= 1024.0 * 1024 * 1024;
  else if (!unit.empty()) fail("bad size " + s);
  return static_cast<std::uint64_t>(v);
}

// Linux reports ru_maxrss in KiB, hence the division by 1024. It is the peak over the life of the
// process, not the current use.
double max_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// User plus system CPU seconds of this process so far.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

EndpointConfig make_config(const Options& o, std::optional<SocketAddr> bind) {
  EndpointConfig c;
  c.alpns = {kAlpn};
  c.congestion = o.cc;
  c.transport.gso = o.gso;
  c.transport.gro = o.gro;
  // Without an explicit address the endpoint stays on loopback, and port 0 lets the kernel choose
  // a free port, which the receiver then reads back from bound_sockets.
  c.bind_v4 = bind.value_or(SocketAddr::v4({127, 0, 0, 1}, 0));
  return c;
}

template <class T>
T run(Runtime& rt, Task<T> t) {
  // Blocks the calling thread until the coroutine has finished and rethrows an exception that
  // escaped it. Call it from outside the runtime, since a blocked runtime thread could not help
  // the task along.
  return asio::co_spawn(rt.executor(), std::move(t), asio::use_future).get();
}

// An empty error means success. When a read fails, bytes still holds what had arrived and seconds
// stays 0.
struct ReceiverResult {
  std::uint64_t bytes = 0;
  double seconds = 0;
  std::string error;
};

// Accepts one connection and one stream, reads it to the end, answers one byte.
Task<ReceiverResult> receive(std::shared_ptr<Endpoint> ep) {
  ReceiverResult r;
  auto conn = co_await ep->accept();
  if (!conn.ok()) co_return ReceiverResult{0, 0, conn.error().to_string()};
  auto st = co_await conn->accept_bi();
  if (!st.ok()) co_return ReceiverResult{0, 0, st.error().to_string()};
  Bytes buf(kChunk);
  std::chrono::steady_clock::time_point start{};
  for (;;) {
    auto n = co_await st->recv.read(buf);
    if (!n.ok()) co_return ReceiverResult{r.bytes, 0, n.error().to_string()};
    // The clock starts when the first read returns, which leaves the handshake and the wait for
    // data out of the measured time. The bytes of that first read are still counted. If the stream
    // ends at once, this also sets start before the loop is left.
    if (r.bytes == 0) start = std::chrono::steady_clock::now();
    if (*n == 0) break;
    r.bytes += *n;
  }
  // Taken before the answer is sent, so the time covers receiving alone.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)co_await st->send.write(as_bytes("1"));
  (void)co_await st->send.finish();
  // Waits for the sender to close, which it does after reading the answer. Returning earlier would
  // let the caller tear the endpoint down while that byte is still on its way.
  co_await conn->closed();
  co_return r;
}

struct SenderResult {
  double handshake_us = 0;
  std::string error;
};

// Runs the sending half of the exchange that receive expects: connect, open a stream, write,
// finish, wait for one byte, close. The finish is what ends the receiver's read loop, and the
// answer shows that it read to the end, so closing must come last.
Task<SenderResult> send(std::shared_ptr<Endpoint> ep, EndpointAddr to, std::uint64_t bytes) {
  auto conn = co_await ep->connect(to, kAlpn, 10s);
  if (!conn.ok()) co_return SenderResult{0, conn.error().to_string()};
  SenderResult r;
  r.handshake_us = std::chrono::duration<double, std::micro>(conn->stats().handshake_time).count();
  auto st = co_await conn->open_bi();
  if (!st.ok()) co_return SenderResult{0, st.error().to_string()};
  Bytes buf(kChunk);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  // Takes the top byte of each step of a multiply-and-add sequence, whose high bits vary better
  // than its low ones. The buffer is filled once and sent again for each chunk, so no data is
  // generated between writes.
  for (auto& b : buf) b = static_cast<std::uint8_t>((x = x * 6364136223846793005ull + 1) >> 56);
  for (std::uint64_t sent = 0; sent < bytes; sent += kChunk) {
    // The last chunk may be shorter: 2621440 bytes go out as 1048576, 1048576 and 524288.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - sent));
    auto w = co_await st->send.write(ByteSpan(buf.data(), n));
    if (!w.ok()) co_return SenderResult{0, w.error().to_string()};
  }
  if (auto f = co_await st->send.finish(); !f.ok()) co_return SenderResult{0, f.error().to_string()};
  Bytes ack(1);
  if (auto a = co_await st->recv.read_exact(ack); !a.ok()) co_return SenderResult{0, a.error().to_string()};
  const auto stats = conn->stats();
  // Goes to stderr so that stdout keeps to the result line.
  std::fprintf(stderr, "quic_bench: sender cwnd %llu, smoothed rtt %.0f us\n",
               static_cast<unsigned long long>(stats.cwnd),
               std::chrono::duration<double, std::micro>(stats.smoothed_rtt).count());
  conn->close(0, "done");
  co_return r;
}

// cpu_*: CPU seconds each process used for the whole run (on a busy
// machine, bytes / CPU time says more than bytes / wall time).
void print_result(const Options& o, const ReceiverResult& rr, double handshake_us, double sender_rss,
                  double receiver_rss, double sender_cpu, double receiver_cpu) {
  std::printf("quic cc=%s bytes=%llu seconds=%.3f MBps=%.1f handshake_us=%.0f sender_rss_mb=%.1f "
              "receiver_rss_mb=%.1f sender_cpu_s=%.2f receiver_cpu_s=%.2f gso=%d gro=%d\n",
              std::string(to_string(o.cc)).c_str(), static_cast<unsigned long long>(rr.bytes), rr.seconds,
              static_cast<double>(rr.bytes) / rr.seconds / 1e6, handshake_us, sender_rss, receiver_rss, sender_cpu,
              receiver_cpu, o.gso ? 1 : 0, o.gro ? 1 : 0);
}

// The parent receives and the child sends. One pipe carries the receiver's id and address to the
// child, the other brings the child's measurements back for the parent to print as one result.
int run_forked(const Options& o) {
  int to_child[2], to_parent[2];
  if (pipe(to_child) != 0 || pipe(to_parent) != 0) fail("pipe");
  // Forks before either side creates its Runtime, because fork copies just the calling thread and
  // a runtime's worker threads would be missing in the child.
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // Child: the sender.
    close(to_child[1]);
    // With the unused ends closed, the read below returns 0 instead of blocking forever if the
    // parent ends before writing.
    close(to_parent[0]);
    char line[256] = {};
    // Blocks until the receiver has bound its endpoint and sent its line. One byte of the zeroed
    // buffer is held back so the text stays terminated for sscanf.
    if (read(to_child[0], line, sizeof line - 1) <= 0) _exit(1);
    // A 32-byte id takes 64 hex digits plus the terminator; the widths in the sscanf format match
    // both buffers.
    char id_hex[65] = {};
    char addr_text[128] = {};
    if (std::sscanf(line, "%64s %127s", id_hex, addr_text) != 2) _exit(1);
    Runtime rt(2);
    auto ep = Endpoint::bind(rt.executor(), make_config(o, std::nullopt));
    if (!ep.ok()) fail(ep.error().to_string());
    auto id = bytes32_from_hex(id_hex);
    auto addr = SocketAddr::parse(addr_text);
    if (!id.ok() || !addr.ok()) fail("bad address from the receiver");
    auto r = run(rt, send(*ep, EndpointAddr{*id, std::nullopt, {*addr}}, o.bytes));
    if (!r.error.empty()) fail("sender: " + r.error);
    // The endpoint is passed as a parameter and not captured, because parameters are copied into
    // the coroutine's frame while captures live in the temporary lambda object.
    run(rt, [](std::shared_ptr<Endpoint> e) -> Task<bool> {
      co_await e->close(2s);
      co_return true;
    }(*ep));
    // Three numbers in the order the parent scans them: handshake in microseconds, peak memory in
    // MB, CPU seconds. Change both places together.
    std::string report = std::to_string(r.handshake_us) + " " + std::to_string(max_rss_mb()) + " " +
                         std::to_string(cpu_seconds()) + "\n";
    if (write(to_parent[1], report.data(), report.size()) < 0) _exit(1);
    // Leaves without running exit handlers or static destructors, and without flushing stdio
    // buffers copied from the parent.
    _exit(0);
  }
  // Parent: the receiver.
  close(to_child[0]);
  // If the parent kept this write end open, its later read would not see end of file when the
  // child dies without reporting.
  close(to_parent[1]);
  Runtime rt(2);
  auto ep = Endpoint::bind(rt.executor(), make_config(o, std::nullopt));
  if (!ep.ok()) fail(ep.error().to_string());
  // Starts accepting before the address is handed over and returns a future, so this thread is
  // free to write to the pipe.
  auto receiving = asio::co_spawn(rt.executor(), receive(*ep), asio::use_future);
  const std::string hello = to_hex((*ep)->id()) + " " + (*ep)->bound_sockets().front().to_string() + "\n";
  if (write(to_child[1], hello.data(), hello.size()) < 0) fail("write to the sender");
  ReceiverResult rr = receiving.get();
  char line[256] = {};
  const ssize_t n = read(to_parent[0], line, sizeof line - 1);
  int status = 0;
  // Reaps the child, whose exit status counts as much as its report: either one missing or bad
  // fails the run. WEXITSTATUS has a meaning only after WIFEXITED is true.
  waitpid(pid, &status, 0);
  if (!rr.error.empty()) fail("receiver: " + rr.error);
  if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the sender failed");
  double handshake_us = 0, sender_rss = 0, sender_cpu = 0;
  std::sscanf(line, "%lf %lf %lf", &handshake_us, &sender_rss, &sender_cpu);
  print_result(o, rr, handshake_us, sender_rss, max_rss_mb(), sender_cpu, cpu_seconds());
  run(rt, [](std::shared_ptr<Endpoint> e) -> Task<bool> {
    co_await e->close(2s);
    co_return true;
  }(*ep));
  return 0;
}

int run_serve(const Options& o) {
  auto bind = SocketAddr::parse(o.serve);
  if (!bind.ok()) fail("bad --serve address: " + bind.error().to_string());
  Runtime rt(2);
  auto ep = Endpoint::bind(rt.executor(), make_config(o, *bind));
  if (!ep.ok()) fail(ep.error().to_string());
  std::printf("ready %s %s\n", to_hex((*ep)->id()).c_str(), (*ep)->bound_sockets().front().to_string().c_str());
  // Stdout is fully buffered when it is a pipe, so without the flush a script waiting for the
  // ready line would not see it.
  std::fflush(stdout);
  auto rr = run(rt, receive(*ep));
  if (!rr.error.empty()) fail("receiver: " + rr.error);
  // The sender is a separate process here, so its handshake, memory and CPU columns are printed as
  // 0; run_send prints those figures itself.
  print_result(o, rr, 0, 0, max_rss_mb(), 0, cpu_seconds());
  return 0;
}

int run_send(const Options& o) {
  auto id = bytes32_from_hex(o.send_id);
  auto addr = SocketAddr::parse(o.send_addr);
  if (!id.ok() || !addr.ok()) fail("bad --send arguments");
  Runtime rt(2);
  // An IPv4 target gets a socket on all local addresses, since one bound to loopback could not
  // reach another network namespace. For other targets the IPv4 socket stays on loopback.
  std::optional<SocketAddr> bind = addr->is_v4() ? SocketAddr::v4({0, 0, 0, 0}, 0) : SocketAddr::v4({127, 0, 0, 1}, 0);
  auto ep = Endpoint::bind(rt.executor(), make_config(o, bind));
  if (!ep.ok()) fail(ep.error().to_string());
  auto r = run(rt, send(*ep, EndpointAddr{*id, std::nullopt, {*addr}}, o.bytes));
  if (!r.error.empty()) fail("sender: " + r.error);
  std::printf("sent handshake_us=%.0f sender_rss_mb=%.1f sender_cpu_s=%.2f\n", r.handshake_us, max_rss_mb(),
              cpu_seconds());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Returns the following argument and moves i past it, so the loop does not read the value as
    // an option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--bytes") {
      o.bytes = parse_size(next());
    } else if (a == "--cc") {
      auto cc = parse_congestion_control(next());
      if (!cc.ok()) fail(cc.error().to_string());
      o.cc = *cc;
    } else if (a == "--no-gso") {
      o.gso = false;
    } else if (a == "--no-gro") {
      o.gro = false;
    } else if (a == "--serve") {
      o.serve = next();
    } else if (a == "--send") {
      o.send_id = next();
      o.send_addr = next();
    } else {
      fail("unknown argument " + a);
    }
  }
  // --serve wins if --send is given too.
  if (!o.serve.empty()) return run_serve(o);
  if (!o.send_id.empty()) return run_send(o);
  return run_forked(o);
}
