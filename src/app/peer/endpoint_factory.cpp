#include "app/peer/endpoint_factory.hpp"

#include <netdb.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/abandonable.hpp"
#include "base/diag.hpp"
#include "base/url.hpp"
#include "net/lan_discovery.hpp"
#include "relay/https_get.hpp"
#include "relay/net_transport.hpp"
#include "relay/record_lookup.hpp"

namespace zof::peer {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeConnectLimit = 2s;
constexpr auto kProbeLimit = 4s;

std::string join_debug(const std::vector<std::string>& urls) {
  std::string out = "[";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(urls[i]);
  }
  return out + "]";
}

// Blocking: resolve, take the first address, connect with a time limit.
bool probe_blocking(const std::string& host, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec || results.empty()) return false;
  asio::ip::tcp::socket socket(io);
  bool connected = false;
  socket.async_connect(results.begin()->endpoint(), [&](boost::system::error_code e) { connected = !e; });
  io.run_for(kProbeConnectLimit);
  return connected;  // the socket closes here; no byte was sent
}

// Test builds multicast on the link only when asked to (the network lab
// does, inside its namespaces): their tests run on this computer's own
// network, where nothing may leave it. (The variable names stay inside the
// #ifdef: the programs users get must not contain them.)
bool lan_discovery_wanted() {
#ifdef ZOF_TEST_HOOKS
  return process_env("ZOF_TEST_LAN_DISCOVERY") == std::optional<std::string>("1");
#else
  return true;
#endif
}

// Test builds can keep every connection that starts on the relay there: no
// discovery by id and no hole punching (relayed transfers between two
// programs on one computer).
bool relay_only() {
#ifdef ZOF_TEST_HOOKS
  return process_env("ZOF_TEST_RELAY_ONLY") == std::optional<std::string>("1");
#else
  return false;
#endif
}

net::EndpointConfig base_config(const std::vector<std::string>& relays) {
  net::EndpointConfig config;
  config.alpns = {std::string(kBlobsAlpn), std::string(kDoneAlpn)};
  config.relay_urls = relays;
  config.proxy_url = read_proxy();
  if (!relays.empty()) {
    config.relay_transport = relay::relay_transport_factory();
    config.address_lookups.push_back(relay::record_lookup_factory());
  }
  // The local network, with or without relays: a short ticket still finds
  // a sender on the same link when no relay can be reached.
  if (lan_discovery_wanted()) config.address_lookups.push_back(net::lan_discovery_factory());
  if (relay_only()) {
    config.address_lookups.clear();
    config.transport.hole_punching = false;
  }
  return config;
}

// Always 443, where the relay's HTTPS answers; tests move it.
std::uint16_t probe_port() {
#ifdef ZOF_TEST_HOOKS
  if (auto v = process_env("ZOF_TEST_PROBE_PORT")) return static_cast<std::uint16_t>(std::stoi(*v));
#endif
  return 443;
}

}  // namespace

std::string builtin_relay_url() {
#ifdef ZOF_TEST_HOOKS
  if (auto v = process_env("ZOF_TEST_BUILTIN_RELAY_URL")) return *v;
#endif
  return ZOF_BUILTIN_RELAY_URL;
}

std::vector<std::string> default_public_relays() {
  std::vector<std::string> out;
  std::string_view all = ZOF_DEFAULT_RELAYS;
  while (!all.empty()) {
    std::size_t sep = all.find(',');
    if (std::string_view piece = all.substr(0, sep); !piece.empty()) out.emplace_back(piece);
    if (sep == std::string_view::npos) break;
    all.remove_prefix(sep + 1);
  }
  return out;
}

Task<bool> probe_builtin_relay() {
  auto url = Url::parse(builtin_relay_url());
  if (!url.ok() || url->hostname().empty()) co_return false;
  std::string host = url->hostname();
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  // Name resolution can outlast the limit and cannot be cancelled: the probe
  // runs on a thread of its own that we stop waiting for at the limit, so it
  // never holds up Ctrl-C or the process's exit.
  auto probing = run_abandonable([host, port = probe_port()] { return probe_blocking(host, port); }, kProbeLimit);
  co_return (co_await std::move(probing)).value_or(false);
}

Task<std::vector<std::string>> choose_relays() {
  std::vector<std::string> custom = read_custom_relays();
  if (!custom.empty()) {
    diag("using custom relays " + join_debug(custom));
    co_return make_relay_set(std::move(custom));
  }
  if (co_await probe_builtin_relay()) {
    diag("relay reachable, homing to ours alone");
    co_return make_relay_set({builtin_relay_url()});
  }
  std::vector<std::string> fallback = default_public_relays();
  diag("relay unreachable, using ours plus the public relays " + join_debug(fallback));
  fallback.push_back(builtin_relay_url());
  co_return make_relay_set(std::move(fallback));
}

Task<bool> any_relay_answers(std::chrono::milliseconds limit) {
  std::vector<std::string> relays = co_await choose_relays();
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = make_queue<bool>();
  for (const auto& url : relays) {
    asio::co_spawn(
        ex,
        [](std::string u, std::optional<std::string> proxy, std::chrono::milliseconds l,
           QueueSender<bool> out) -> Task<void> {
          auto pinging = relay::https_ping(u, std::move(proxy), l);
          out.push((co_await std::move(pinging)).ok());
        }(url, read_proxy(), limit, tx),
        asio::detached);
  }
  tx.reset();
  // The queue closes once every probe has answered.
  while (auto answered = co_await rx.next()) {
    if (*answered) co_return true;
  }
  co_return false;
}

Task<Result<BoundEndpoint>> bind_endpoint(FixedPort fixed_port) {
  std::vector<std::string> relays = co_await choose_relays();
  auto ex = co_await asio::this_coro::executor;

  net::EndpointConfig config = base_config(relays);
  if (fixed_port) {
    config.bind_v4 = SocketAddr::v4({0, 0, 0, 0}, *fixed_port);
    config.bind_v6 = SocketAddr::v6({}, *fixed_port);
  }
  auto bound = net::Endpoint::bind(ex, std::move(config));
  if (bound.ok()) {
    if (fixed_port) {
      diagf("listening on fixed UDP port ", *fixed_port, " (forward it for direct connections)");
    }
    co_return BoundEndpoint{std::move(*bound), fixed_port};
  }
  if (!fixed_port) co_return Error("failed to bind P2P endpoint", std::move(bound).error());

  diag("fixed UDP port unavailable (" + bound.error().to_string() + "); using a random port");
  auto retry = net::Endpoint::bind(ex, base_config(relays));
  if (!retry.ok()) co_return Error("failed to bind P2P endpoint", std::move(retry).error());
  co_return BoundEndpoint{std::move(*retry), std::nullopt};
}

Task<Result<BoundEndpoint>> bind_endpoint_from_env() { co_return co_await bind_endpoint(read_fixed_port()); }

}  // namespace zof::peer
