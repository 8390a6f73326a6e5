/*
 * Gathers a diagnostics record from a temporary endpoint: bind, wait for online, wait for a
 * report, look for the home relay, close. The steps run one after another, so their waits add up.
 * A failed bind returns an error; the later steps leave their field at its empty or false value
 * instead.
 */
#include "app/diagnostics/run_diagnostics.hpp"

#include "app/peer/endpoint_config.hpp"
#include "app/peer/endpoint_factory.hpp"
#include "base/test_env.hpp"
#include "base/with_timeout.hpp"

namespace zof::diagnostics {

DiagnosticsTimings diagnostics_timings() {
  DiagnosticsTimings t;
#ifdef ZOF_TEST_HOOKS
  if (auto ms = test_env_millis("ZOF_TEST_DIAG_ONLINE_WAIT_MS")) t.online_wait = *ms;
  if (auto ms = test_env_millis("ZOF_TEST_DIAG_REPORT_WAIT_MS")) t.report_wait = *ms;
#endif
  return t;
}

std::vector<std::string> configured_relays() {
  std::vector<std::string> relays = peer::read_custom_relays();
  if (relays.empty()) {
    // The public set and the built-in relay are used only when no custom relay is given; the two
    // sources are never mixed.
    relays = peer::default_public_relays();
    relays.push_back(peer::builtin_relay_url());
  }
  return peer::make_relay_set(std::move(relays));
}

namespace {

// Returns the report already present, or else the first one to arrive within `limit`. Empty means
// that none came.
Task<std::optional<net::NetReport>> wait_report(net::Endpoint& ep, std::chrono::steady_clock::duration limit) {
  auto watch = ep.watch_net_report();
  if (watch.current) co_return watch.current;
  // The lambda captures nothing and takes the receiver as a parameter: its closure is a temporary
  // that is gone before the coroutine finishes, while `watch` lives on in this frame.
  auto next = [](QueueReceiver<net::NetReport>& changes) -> Task<std::optional<net::NetReport>> {
    co_return co_await changes.next();
  }(watch.changes);
  auto bounded = with_timeout(std::move(next), limit);
  auto got = co_await std::move(bounded);
  // No `got` means no answer within the limit; the value inside it is itself optional and may also
  // be empty.
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace

Task<Result<DiagnosticsRecord>> run_diagnostics(DiagnosticsTimings timings) {
  // 1. An endpoint of our own, made as transfers make theirs.
  auto binding = peer::bind_endpoint_from_env();
  auto bound = co_await std::move(binding);
  // There is no endpoint to close yet, so this is the one return that skips the close below.
  if (!bound.ok()) co_return std::move(bound).error();
  std::shared_ptr<net::Endpoint> ep = std::move(bound->endpoint);

  DiagnosticsRecord record;
  // 2.
  record.node_id = to_hex(ep->id());
  // 3.
  auto online = ep->wait_online(timings.online_wait);
  // Any failure to come online, a time-out included, is recorded as false and the run goes on.
  record.relay_reachable = (co_await std::move(online)).ok();
  // 4, 5.
  auto reporting = wait_report(*ep, timings.report_wait);
  std::optional<net::NetReport> report = co_await std::move(reporting);
  record.nat_type = nat_type(report);
  // 6, 7, 8.
  record.relays = relay_rows(configured_relays(), report);
  // 9.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // The address is polled. With 50 looks 100 ms apart there are 49 pauses, about 4.9 seconds at
  // most, because the last look is not followed by one.
  for (int look = 0; look < timings.home_looks; ++look) {
    if (auto url = ep->addr().relay_url) {
      record.home_relay = *url;
      break;
    }
    if (look + 1 == timings.home_looks) break;
    pause.expires_after(timings.home_look_interval);
    co_await pause.async_wait(asio::use_awaitable);
  }
  // 10.
  auto closing = ep->close(timings.close_limit);
  // Awaited before the record is returned, so the caller's answer can be held up by as much as the
  // close takes.
  co_await std::move(closing);
  co_return record;
}

}  // namespace zof::diagnostics
