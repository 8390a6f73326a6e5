// One blob fetched over the blob transfer protocol by a second process, for
// bench/blobs.sh.
//
//   blobs_bench --serve IP:PORT --file PATH --store DIR [--cc cubic|bbr|bbr2] [--threads N]
//       imports PATH (by reference) into a store in DIR, serves it, prints
//       "ready <endpoint id> <ip:port> <hash>" once listening, and exits
//       after the first connection ended, printing
//       "served requests=.. bytes=.. peak_rss_mb=.. cpu_s=..".
//   blobs_bench --fetch ID IP:PORT HASH --store DIR [--cc ..] [--threads N]
//       fetches the blob into a store in DIR and prints
//       "fetched cc=.. bytes=.. wire_bytes=.. seconds=.. MBps=.. handshake_ms=..
//        srtt_ms=.. peak_rss_mb=.. cpu_s=..".
//
// seconds counts from the fetch's start (after the handshake) to the blob
// being complete and claimed in the store; MBps is blob bytes per second.
// peak_rss_mb is the process's VmHWM. --threads: async threads (default 1,
// as in zof itself).
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "blobs/fetch.hpp"
#include "blobs/server.hpp"
#include "net/endpoint.hpp"
#include "net/router.hpp"

using namespace zof;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::string serve, file, store;
  std::string fetch_id, fetch_addr, fetch_hash;
  net::CongestionControl cc = net::CongestionControl::Bbr;
  unsigned threads = 1;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "blobs_bench: %s\n", what.c_str());
  std::exit(1);
}

// VmHWM of this process in MB.
double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

template <class T>
Task<std::optional<T>> wrap(Task<T> t) {
  co_return co_await std::move(t);
}

template <class T>
T run(Runtime& rt, Task<T> task) {
  return std::move(*asio::co_spawn(rt.executor(), wrap(std::move(task)), asio::use_future).get());
}

net::EndpointConfig make_config(const Options& o, SocketAddr bind) {
  net::EndpointConfig c;
  c.alpns = {std::string(blobs::kAlpn)};
  c.congestion = o.cc;
  c.bind_v4 = bind;
  return c;
}

std::shared_ptr<store::Store> open_store(const std::string& dir) {
  auto s = store::Store::open(dir);
  if (!s.ok()) fail(s.error().to_string());
  return std::move(s).value();
}

struct Served {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> bytes{0};
};

// serve_connection, then a note that the connection ended.
Task<void> serve_once(net::Connection conn, std::shared_ptr<const store::Store> store, blobs::ServeOptions options,
                      QueueSender<int> ended) {
  auto task = blobs::serve_connection(std::move(conn), std::move(store), std::move(options));
  co_await std::move(task);
  ended.push(1);
}

int run_serve(const Options& o) {
  auto bind = SocketAddr::parse(o.serve);
  if (!bind.ok()) fail("bad --serve address: " + bind.error().to_string());
  auto store = open_store(o.store);
  auto tag = store->import_file(o.file, store::ImportMode::Reference);
  if (!tag.ok()) fail(tag.error().to_string());
  Runtime rt(o.threads);
  auto ep = net::Endpoint::bind(rt.executor(), make_config(o, *bind));
  if (!ep.ok()) fail(ep.error().to_string());

  auto served = std::make_shared<Served>();
  blobs::ServeOptions options;
  options.on_request = [served](const blobs::RequestLog& log) {
    ++served->requests;
    served->bytes += log.bytes_sent;
    if (!log.status.ok()) std::fprintf(stderr, "blobs_bench: request failed: %s\n", log.status.error().to_string().c_str());
  };
  auto [ended_tx, ended_rx] = make_queue<int>();
  std::shared_ptr<const store::Store> serving = store;
  auto router = net::Router::start(
      *ep, {{std::string(blobs::kAlpn), [serving, options, tx = ended_tx](net::Connection c) {
               return serve_once(std::move(c), serving, options, tx);
             }}});
  ended_tx.reset();
  std::printf("ready %s %s %s\n", to_hex((*ep)->id()).c_str(), (*ep)->bound_sockets().front().to_string().c_str(),
              tag->hash().to_hex().c_str());
  std::fflush(stdout);
  (void)run(rt, ended_rx.next());
  (void)run(rt, router->shutdown(5s));
  std::printf("served requests=%llu bytes=%llu peak_rss_mb=%.1f cpu_s=%.2f\n",
              static_cast<unsigned long long>(served->requests.load()),
              static_cast<unsigned long long>(served->bytes.load()), peak_rss_mb(), cpu_seconds());
  return 0;
}

int run_fetch(const Options& o) {
  auto id = bytes32_from_hex(o.fetch_id);
  auto addr = SocketAddr::parse(o.fetch_addr);
  auto hash = blake3::Hash::from_hex(o.fetch_hash);
  if (!id.ok() || !addr.ok() || !hash.ok()) fail("bad --fetch arguments");
  auto store = open_store(o.store);
  Runtime rt(o.threads);
  // Loopback stays on loopback; in the lab any address of the namespace does.
  const bool loopback = addr->is_v4() && addr->ip[0] == 127;
  auto ep = net::Endpoint::bind(rt.executor(),
                                make_config(o, loopback ? SocketAddr::v4({127, 0, 0, 1}, 0) : SocketAddr::v4({0, 0, 0, 0}, 0)));
  if (!ep.ok()) fail(ep.error().to_string());
  auto conn = run(rt, (*ep)->connect(net::EndpointAddr(*id, std::nullopt, {*addr}), std::string(blobs::kAlpn), 10s));
  if (!conn.ok()) fail(conn.error().to_string());
  const auto start = std::chrono::steady_clock::now();
  auto done = run(rt, blobs::fetch_with_progress(*conn, store, *hash, {}));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!done.ok()) fail(done.error().to_string());
  const auto stats = conn->stats();
  conn->close(0, "done");
  run(rt, [](std::shared_ptr<net::Endpoint> e) -> Task<bool> {
    co_await e->close(2s);
    co_return true;
  }(*ep));
  if (auto s = store->shutdown(); !s.ok()) fail(s.error().to_string());
  auto ms = [](net::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("fetched cc=%s bytes=%llu wire_bytes=%llu seconds=%.3f MBps=%.1f handshake_ms=%.2f srtt_ms=%.2f "
              "peak_rss_mb=%.1f cpu_s=%.2f\n",
              std::string(net::to_string(o.cc)).c_str(), static_cast<unsigned long long>(done->size),
              static_cast<unsigned long long>(done->received), seconds,
              static_cast<double>(done->size) / seconds / 1e6, ms(stats.handshake_time), ms(stats.smoothed_rtt),
              peak_rss_mb(), cpu_seconds());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--serve") {
      o.serve = next();
    } else if (a == "--file") {
      o.file = next();
    } else if (a == "--store") {
      o.store = next();
    } else if (a == "--fetch") {
      o.fetch_id = next();
      o.fetch_addr = next();
      o.fetch_hash = next();
    } else if (a == "--cc") {
      auto cc = net::parse_congestion_control(next());
      if (!cc.ok()) fail(cc.error().to_string());
      o.cc = *cc;
    } else if (a == "--threads") {
      o.threads = static_cast<unsigned>(std::strtoul(next().c_str(), nullptr, 10));
      if (o.threads == 0) fail("--threads needs a positive count");
    } else {
      fail("unknown argument " + a);
    }
  }
  if (o.store.empty()) fail("--store DIR is required");
  if (!o.serve.empty()) {
    if (o.file.empty()) fail("--serve needs --file");
    return run_serve(o);
  }
  if (!o.fetch_id.empty()) return run_fetch(o);
  fail("give --serve or --fetch");
}
