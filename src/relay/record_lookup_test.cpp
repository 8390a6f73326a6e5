// Discovery by endpoint id through real zof-relay processes: the relay's
// record routes refuse what is not a fresh record signed by its endpoint, and
// a dial by id alone reaches an endpoint homed on another relay.
#include "relay/record_lookup.hpp"

#include <gtest/gtest.h>

#include "net/endpoint_record.hpp"
#include "net/test_util.hpp"
#include "relay/https_get.hpp"
#include "relay/net_transport.hpp"
#include "relay/protocol.hpp"
#include "relay/test_support.hpp"

namespace zof::relay::test {
namespace {

using namespace std::chrono_literals;
using net::test::bind_or_die;
using net::test::close_all;
using net::test::run;

constexpr const char* kAlpn = "zof/test/lookup";

std::string path_of(const net::EndpointId& id) { return std::string(kRecordsPath) + to_hex(id); }

Result<HttpsAnswer> put(Runtime& rt, const std::string& url, const std::string& path, const Bytes& body) {
  return run(rt, https_put(url, path, std::string(as_chars(body)), std::nullopt, 5s, 1024));
}
Result<HttpsAnswer> get(Runtime& rt, const std::string& url, const std::string& path) {
  return run(rt, https_get(url, path, std::nullopt, 5s, 4096));
}

TEST(RecordLookup, TheRelayStoresOnlyFreshRecordsSignedByTheirEndpoint) {
  RelayProcess relay;
  Runtime rt(2);
  auto id = net::Identity::generate();
  auto other = net::Identity::generate();
  const auto now = std::chrono::system_clock::now();
  const net::EndpointAddr addr(id->id(), relay.url(), {SocketAddr::v4({192, 0, 2, 1}, 7823)});
  const Bytes record = net::sign_record(*id, addr, 600s, now).value();
  const Bytes newer = net::sign_record(*id, addr, 600s, now + 1s).value();
  Bytes forged = record;
  forged[60] ^= 1;

  struct Step {
    const char* what;
    std::string path;
    Bytes body;
    unsigned status;
  };
  const Step steps[] = {
      {"nothing stored yet", "", {}, 404},
      {"a forged record", path_of(id->id()), forged, 400},
      {"a stale record", path_of(id->id()), net::sign_record(*id, addr, 60s, now - 120s).value(), 400},
      {"a record under another id", path_of(other->id()), record, 400},
      {"the endpoint's record", path_of(id->id()), record, 204},
      {"a newer one", path_of(id->id()), newer, 204},
      {"the first one again", path_of(id->id()), record, 409},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.path.empty()) {
      auto got = get(rt, relay.url(), path_of(id->id()));
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got->status, s.status);
      continue;
    }
    auto answer = put(rt, relay.url(), s.path, s.body);
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    EXPECT_EQ(answer->status, s.status) << answer->body;
  }
  auto got = get(rt, relay.url(), path_of(id->id()));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->status, 200u);
  EXPECT_EQ(got->body, std::string(as_chars(newer)));
  // Not an id: not found, and a body over a record's size is refused.
  EXPECT_EQ(get(rt, relay.url(), std::string(kRecordsPath) + "nothex").value().status, 404u);
  auto big = put(rt, relay.url(), path_of(id->id()), Bytes(4096, 1));
  EXPECT_TRUE(!big.ok() || big->status >= 400);
}

net::EndpointConfig config_for(const std::string& home, std::vector<std::string> lookup_urls, bool lookups) {
  auto c = net::test::config({kAlpn});
  c.relay_urls = {home};
  ClientOptions timings;
  timings.keepalive = 500ms;
  c.relay_transport = relay_transport_factory(timings);
  if (lookups) {
    RecordLookupOptions o;
    o.lookup_urls = std::move(lookup_urls);
    c.address_lookups = {record_lookup_factory(o)};
  }
  return c;
}

// Dials `target` by id alone and runs one stream both ways.
Task<Status> dial_by_id(std::shared_ptr<net::Endpoint> from, net::EndpointId target, std::chrono::milliseconds limit) {
  auto conn = co_await from->connect(net::EndpointAddr(target), kAlpn, limit);
  ZOF_CO_CHECK(conn);
  auto st = co_await conn->open_bi();
  ZOF_CO_CHECK(st);
  ZOF_CO_CHECK(co_await st->send.write(as_bytes("hello")));
  ZOF_CO_CHECK(co_await st->send.finish());
  ZOF_CO_TRY(auto back, co_await st->recv.read_to_end(64));
  if (std::string(as_chars(back)) != "hello") co_return Error("wrong echo");
  co_return ok();
}

Task<void> echo_all(std::shared_ptr<net::Endpoint> ep) {
  for (;;) {
    auto conn = co_await ep->accept();
    if (!conn.ok()) co_return;
    auto st = co_await conn->accept_bi();
    if (!st.ok()) continue;
    auto data = co_await st->recv.read_to_end(64);
    if (data.ok()) (void)co_await st->send.write(*data);
    (void)co_await st->send.finish();
    (void)co_await conn->closed();
  }
}

TEST(RecordLookup, ADialByIdReachesAnEndpointHomedOnAnotherRelay) {
  RelayProcess a, b;
  Runtime rt(2);
  // The sender knows relay A only; the receiver is homed on B and looks at both.
  auto sender = bind_or_die(rt, config_for(a.url(), {}, true));
  auto receiver = bind_or_die(rt, config_for(b.url(), {b.url(), a.url()}, true));
  auto blind = bind_or_die(rt, config_for(b.url(), {}, false));
  for (auto& ep : {sender, receiver, blind}) ASSERT_TRUE(run(rt, ep->wait_online(10s)).ok());
  EXPECT_EQ(sender->addr().relay_url, a.url());
  EXPECT_EQ(receiver->addr().relay_url, b.url());
  sender->start_accepting();
  asio::co_spawn(rt.executor(), echo_all(sender), asio::detached);
  // The sender's record reaches relay A once it is online.
  bool published = false;
  for (int i = 0; i < 50 && !published; ++i) {
    auto got = get(rt, a.url(), path_of(sender->id()));
    published = got.ok() && got->status == 200;
    if (!published) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(published);
  auto record = net::verify_record(as_bytes(get(rt, a.url(), path_of(sender->id())).value().body),
                                   std::chrono::system_clock::now());
  ASSERT_TRUE(record.ok()) << record.error().to_string();
  EXPECT_EQ(record->addr.relay_url, a.url());

  // Without discovery the id alone leads nowhere from relay B.
  auto lost = run(rt, dial_by_id(blind, sender->id(), 2s));
  EXPECT_FALSE(lost.ok());
  auto found = run(rt, dial_by_id(receiver, sender->id(), 10s));
  EXPECT_TRUE(found.ok()) << found.error().to_string();
  close_all(rt, {blind, receiver, sender});
}

}  // namespace
}  // namespace zof::relay::test
