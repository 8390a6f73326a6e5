// zof-relay: the relay server program. Options are parsed here; the server
// itself is in server.hpp.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <functional>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/socket_addr.hpp"
#include "relay/log.hpp"
#include "relay/server.hpp"
#include "relay/tls.hpp"

namespace {

using namespace zof;
using namespace zof::relay;

// Goes to stdout for --help and to stderr after an option error. The defaults quoted here are
// plain text: the values in effect come from ServerOptions, so a default changed there must be
// changed here too.
constexpr const char* kUsage =
    "usage: zof-relay --cert FILE --key FILE [options]\n"
    "\n"
    "Relays encrypted packets between zof endpoints that cannot reach each other\n"
    "directly. Speaks HTTPS; GET /ping answers 200 for latency probes, and\n"
    "PUT/GET /records/<endpoint id> store and hand out the records endpoints sign\n"
    "of their addresses (discovery by endpoint id).\n"
    "\n"
    "  --listen ADDR:PORT       address to listen on (default 0.0.0.0:443; [::]:443 for IPv6)\n"
    "  --cert FILE              TLS certificate chain, PEM\n"
    "  --key FILE               TLS private key, PEM\n"
    "  --max-connections N      connections at once (default 10000)\n"
    "  --queue-bytes N          bytes waiting for one client before packets drop (default 524288)\n"
    "  --rate BYTES_PER_SEC     per-client receive rate limit, 0 for none (default 67108864)\n"
    "  --burst BYTES            per-client burst above the rate (default 8388608)\n"
    "  --keepalive SECONDS      ping interval (default 15)\n"
    "  --idle-timeout SECONDS   drop clients silent this long (default 45)\n"
    "  --status-interval SECONDS  status line interval (default 60)\n"
    "  --addr-discovery PORTS   UDP ports on the listen address that answer address-discovery\n"
    "                           probes, comma-separated, 0 for any free port, or \"off\"\n"
    "                           (default 7842,7843: the second lets clients see how their NAT maps)\n"
    "  --help, --version\n"
    "\n"
    "SIGTERM or SIGINT stops it cleanly; SIGUSR1 prints a status line at once.\n";

// Takes digits over the whole of text. from_chars skips no spaces and accepts no sign for an
// unsigned type, the end check turns down "15s", and a value beyond 64 bits comes back as an error
// code.
Result<std::uint64_t> parse_number(std::string_view opt, std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    return Error(str_cat("invalid value for ", opt, ": ", text));
  }
  return v;
}

// Walks the arguments in name and value pairs on top of the ServerOptions defaults; an option
// given twice keeps its last value. --help and --version end the process from inside the loop, so
// they work without the required files.
Result<ServerOptions> parse_args(int argc, char** argv) {
  ServerOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (a == "--version") {
      std::puts("zof-relay " ZOF_VERSION);
      std::exit(0);
    }
    // Tested before the name is looked up, so a last argument without a value lands here whether
    // or not the option exists; hence the two-way message.
    if (i + 1 >= argc) return Error(str_cat("unknown option or missing value: ", a));
    std::string_view v = argv[++i];
    // Accepts 1 to 86400, one day at most, so the multiplication cannot overflow: "45" becomes
    // 45000 ms. Zero is refused here, unlike for --rate, where it means no limit.
    auto seconds = [&](std::chrono::milliseconds& out) -> Status {
      ZOF_TRY(auto n, parse_number(a, v));
      if (n == 0 || n > 86400) return Error(str_cat("invalid value for ", a, ": ", v));
      out = std::chrono::milliseconds(n * 1000);
      return ok();
    };
    if (a == "--listen") {
      ZOF_TRY(auto addr, SocketAddr::parse(v).context("invalid --listen address"));
      o.listen_host = addr.ip_string();
      o.listen_port = addr.port;
    } else if (a == "--cert") {
      o.cert_file = v;
    } else if (a == "--key") {
      o.key_file = v;
    } else if (a == "--max-connections") {
      ZOF_TRY(o.max_connections, parse_number(a, v));
    } else if (a == "--queue-bytes") {
      ZOF_TRY(o.queue_bytes, parse_number(a, v));
      // The largest frame takes 4 + 32 + 65535 = 65571 bytes, header included.
      if (o.queue_bytes < kFrameHeaderSize + kMaxFramePayload) {
        return Error(str_cat("--queue-bytes must hold at least one largest frame (",
                             kFrameHeaderSize + kMaxFramePayload, " bytes)"));
      }
    } else if (a == "--rate") {
      ZOF_TRY(o.rate_bytes, parse_number(a, v));
    } else if (a == "--burst") {
      ZOF_TRY(o.burst_bytes, parse_number(a, v));
    } else if (a == "--keepalive") {
      ZOF_CHECK(seconds(o.keepalive));
    } else if (a == "--idle-timeout") {
      ZOF_CHECK(seconds(o.idle_timeout));
    } else if (a == "--status-interval") {
      ZOF_CHECK(seconds(o.status_interval));
    } else if (a == "--addr-discovery") {
      // The given list replaces the default ports instead of adding to them, and "off" leaves it
      // empty.
      o.addr_ports.clear();
      if (v != "off") {
        std::string_view rest = v;
        while (true) {
          auto comma = rest.find(',');
          // For "7842,7843" the first pass reads 7842 and drops five characters; the second finds
          // no comma, reads 7843 and leaves the loop. An empty item, as in "7842,", fails in
          // parse_number().
          ZOF_TRY(auto port, parse_number(a, rest.substr(0, comma)));
          // Checked before the cast, which would otherwise wrap a larger number into the 16-bit
          // range.
          if (port > 65535 || o.addr_ports.size() >= kMaxAddrPorts) {
            return Error(str_cat("invalid value for ", a, ": ", v));
          }
          o.addr_ports.push_back(static_cast<std::uint16_t>(port));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
    } else {
      return Error(str_cat("unknown option: ", a));
    }
  }
  if (o.cert_file.empty() || o.key_file.empty()) return Error("--cert and --key are required");
  return o;
}

}  // namespace

// Returns 2 for bad options, 1 when the TLS files or the bind fail, and 0 after a stop.
int main(int argc, char** argv) {
  auto opts = parse_args(argc, argv);
  if (!opts.ok()) {
    log_line(opts.error().to_string());
    std::fputs(kUsage, stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto tls = make_server_tls(opts->cert_file, opts->key_file);
  if (!tls.ok()) {
    log_line(tls.error().to_string());
    return 1;
  }
  // The handlers below run inside io.run() on this thread, so they share the server and the timer
  // without locks.
  boost::asio::io_context io(1);
  RelayServer server(io, *opts, *tls);
  if (auto st = server.bind(); !st.ok()) {
    log_line(st.error().to_string());
    return 1;
  }
  auto ep = server.local_endpoint();
  SocketAddr shown;
  if (ep.address().is_v4()) {
    shown = SocketAddr::v4(ep.address().to_v4().to_bytes(), ep.port());
  } else {
    shown = SocketAddr::v6(ep.address().to_v6().to_bytes(), ep.port());
  }

  boost::asio::signal_set stop_signals(io, SIGTERM, SIGINT);
  boost::asio::signal_set status_signal(io, SIGUSR1);
  boost::asio::steady_timer hard_stop(io);
  // After a stop, sessions linger briefly to deliver their Close frame: check
  // every 50 ms until the last one has gone, for at most 5 seconds.
  std::function<void(int)> wait_closed = [&](int round) {
    // Round 0 is checked at once, so a relay without connections stops with no delay. Stopping io
    // makes io.run() return even if work is still pending.
    if (server.stats().connections == 0 || round >= 100) {
      io.stop();
      return;
    }
    hard_stop.expires_after(std::chrono::milliseconds(50));
    // round is captured by value because this call has returned by the time the timer fires;
    // wait_closed itself lives in main() until after io.run().
    hard_stop.async_wait([&, round](boost::system::error_code e) {
      if (!e) wait_closed(round + 1);
    });
  };
  // Armed once and not renewed, so a second SIGTERM during the shutdown does not start it again.
  stop_signals.async_wait([&](boost::system::error_code ec, int sig) {
    if (ec) return;
    logf("shutting down (", sig == SIGTERM ? "SIGTERM" : "SIGINT", ")");
    server.stop();
    // The pending wait completes with an error, on which its handler returns without arming itself
    // again.
    status_signal.cancel();
    wait_closed(0);
  });
  std::function<void()> wait_status = [&] {
    // One async_wait delivers one signal, so the handler must call wait_status() again to catch
    // the next SIGUSR1.
    status_signal.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      log_line(server.status_line());
      wait_status();
    });
  };
  wait_status();

  server.start();
  logf("listening on ", shown.to_string());
  if (!server.addr_ports().empty()) {
    std::string ports;
    for (auto p : server.addr_ports()) ports += (ports.empty() ? "" : ",") + std::to_string(p);
    logf("address discovery on UDP ports ", ports);
  }
  io.run();
  // Taken after the loop has ended, so it reflects the state once the shutdown wait is over.
  log_line(server.status_line());
  logf("stopped");
  return 0;
}
