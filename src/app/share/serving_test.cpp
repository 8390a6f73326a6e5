// A running share on loopback: receivers being counted and refused, the
// connection path, the ticket refresh and the teardown.
#include "app/share/serving.hpp"

#include <gtest/gtest.h>

#include "base/task_group.hpp"
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <future>

#include "app/cache/cache.hpp"
#include "app/cache/in_use.hpp"
#include "app/share/done_ping.hpp"
#include "app/peer/path_watch.hpp"
#include "app/share/share_test_support.hpp"
#include "relay/test_support.hpp"

namespace zof::share {
namespace {

using namespace testing;

// Starts real shares and lets receivers on the same machine connect to them, then checks the event
// stream, the files on disk and the diagnostic lines. Events are compared as their JSON text and
// waited for by content, so the tests need no fixed delays to follow a share's progress. The
// refresh and path-watch tests run their coroutine alone on hand-made queues, where dropping one
// end shows whether the task lets go of the other. Teardown is tested on prepared shares and on
// one put together by hand around a handler that refuses to end.
const std::string kSending1 = R"({"event":"Sending","data":{"receivers":1}})";
const std::string kSending0 = R"({"event":"Sending","data":{"receivers":0}})";
const std::string kPathDirect = R"({"event":"Path","data":{"path":"direct"}})";

// Any other kind of event gives a null pointer and so false, which makes this usable as a stop
// condition on a mixed stream.
bool is_sending(const app::TransferEvent& e, std::uint32_t n) {
  const auto* s = std::get_if<app::event::Sending>(&e);
  return s != nullptr && s->receivers == n;
}

// Connects, downloads everything and lets the connection go.
Task<Result<std::vector<store::CollectionEntry>>> download_once(std::shared_ptr<net::Endpoint> ep,
                                                                std::shared_ptr<store::Store> store,
                                                                net::EndpointAddr addr, Bytes32 root) {
  auto connecting = connect_blobs(ep, std::move(addr));
  // The connection belongs to this coroutine and goes when it ends, after the download was
  // awaited. That is what later brings the share's count back to 0. A failed connect returns its
  // error at once.
  ZOF_CO_TRY(net::Connection conn, co_await std::move(connecting));
  auto downloading = download_share(conn, store, root);
  co_return co_await std::move(downloading);
}

class ServingShare : public ShareTest {};

TEST_F(ServingShare, OneReceiverIsCountedWhileItDownloadsWithItsPathBetween) {
  // The lengths, 10 and 20 bytes, come back in the metadata record as "sizes" and add up to its
  // "size" of 30.
  write("photos/a.jpg", "0123456789");
  write("photos/sub/b.jpg", "01234567890123456789");
  auto [tx, rx] = make_queue<app::TransferEvent>();
  auto share = prepare(files / "photos", TicketKind::Full, std::move(tx));
  ASSERT_TRUE(share.ok()) << share.error().to_string();
  const Bytes32 root = root_of(share->result.ticket);

  auto receiver = Receiver::make(rt, scratch / "recv");
  auto got = run(rt, download_once(receiver.endpoint, receiver.store, share_addr(share->handle), root));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // The metadata record and the two files. The folder's own name stands only in the record; the
  // entries are named relative to it.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].name, "zof-metadata.json");
  EXPECT_EQ(blob_text(*receiver.store, (*got)[0].hash), R"({"name":"photos","size":30,"files":2,"sizes":[10,20]})");
  EXPECT_EQ((*got)[1].name, "a.jpg");
  EXPECT_EQ(blob_text(*receiver.store, (*got)[1].hash), "0123456789");
  EXPECT_EQ((*got)[2].name, "sub/b.jpg");
  EXPECT_EQ(blob_text(*receiver.store, (*got)[2].hash), "01234567890123456789");

  // The receiver's connection is gone: the count goes back to 0.
  auto texts = event_texts(events_until(rt, rx, [](const auto& e) { return is_sending(e, 0); }));
  // At least one path report has to lie between the two counts. There may be more, so the middle
  // is checked by content and not by number.
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts.front(), kSending1);
  EXPECT_EQ(texts.back(), kSending0);
  for (std::size_t i = 1; i + 1 < texts.size(); ++i) EXPECT_EQ(texts[i], kPathDirect);

  // The count already went back to 0, so ending the share must not post it a second time.
  teardown(std::move(share->handle));
  EXPECT_EQ(event_texts(drain(rt, rx)), std::vector<std::string>{});
  receiver.close(rt);
}

TEST_F(ServingShare, ASecondReceiverIsClosedAtOnceAndReportsNothing) {
  write("report.txt", "report");
  auto [tx, rx] = make_queue<app::TransferEvent>();
  auto share = prepare(files / "report.txt", TicketKind::Id, std::move(tx));
  ASSERT_TRUE(share.ok()) << share.error().to_string();
  const Bytes32 root = root_of(share->result.ticket);
  const net::EndpointAddr addr = share_addr(share->handle);

  auto first = Receiver::make(rt, scratch / "first");
  // Kept in a variable without downloading anything: an open connection is enough to hold the
  // share's only place.
  auto first_conn = run(rt, connect_blobs(first.endpoint, addr));
  ASSERT_TRUE(first_conn.ok()) << first_conn.error().to_string();
  // Waits until the share has counted the first receiver. Without this the second could get in
  // ahead of it and the roles would be swapped.
  auto admitted = event_texts(events_until(rt, rx, [](const auto& e) { return is_sending(e, 1); }));
  EXPECT_EQ(admitted, std::vector<std::string>{kSending1});

  // While the first is being served, a second receiver is turned away.
  auto second = Receiver::make(rt, scratch / "second");
  auto second_conn = run(rt, connect_blobs(second.endpoint, addr));
  // The refusal can arrive while the connection is still being set up, in which case connecting
  // itself fails. Only a connection that came up can tell its close reason.
  if (second_conn.ok()) {
    const net::CloseReason why = run(rt, second_conn->closed());
    // Remote means that the share closed it, so a timeout or a local close does not pass for the
    // refusal.
    EXPECT_EQ(why.origin, net::CloseReason::Origin::Remote);
    EXPECT_EQ(why.code, kBusyCloseCode);
    EXPECT_EQ(why.reason, kBusyCloseReason);
  }
  // The first one is still served normally.
  auto got = run(rt, download_share(*first_conn, first.store, root));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // Overwriting the result destroys the connection it held, which frees the place for the next
  // receiver.
  first_conn = Error("let go");

  auto texts = event_texts(events_until(rt, rx, [](const auto& e) { return is_sending(e, 0); }));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), kSending0);
  // The first count was taken off the queue above, so only path reports may precede the 0. A count
  // caused by the refused receiver would show up here.
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) EXPECT_EQ(texts[i], kPathDirect);

  // The permit is back: the second receiver can try again and is served.
  auto again = run(rt, download_once(second.endpoint, second.store, addr, root));
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  auto second_round = events_until(rt, rx, [](const auto& e) { return is_sending(e, 0); });
  // Exactly a 1 and a 0: the refusal earlier left nothing behind that would be counted now.
  EXPECT_EQ(count_of<app::event::Sending>(second_round), 2u);
  EXPECT_TRUE(is_sending(second_round.front(), 1));

  teardown(std::move(share->handle));
  (void)drain(rt, rx);
  first.close(rt);
  second.close(rt);
}

TEST(PathWatch, ReportsThePathUntilTheConnectionEnds) {
  Runtime rt(2);
  const std::string alpn = "zof/test/path";
  auto server = net::test::bind_or_die(rt, net::test::config({alpn}));
  auto client = net::test::bind_or_die(rt, net::test::config({}));
  // Accepting starts before connecting, because the connect below is waited for right here and
  // needs the other side to answer.
  auto accepted = net::test::spawn(rt.executor(), server->accept());
  auto conn = run(rt, client->connect(net::test::loopback_addr(*server), alpn, 5s));
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  auto [tx, rx] = make_queue<app::TransferEvent>();
  TaskGroup watching(rt.executor());
  // The watcher gets the only sender, so the queue closes exactly when the watcher ends; the drain
  // below relies on that.
  watching.spawn(peer::report_path_changes(conn->watch_path(), std::move(tx)));
  auto first = net::test::run_next(rt, rx);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(event_text(*first), kPathDirect);
  // The watcher does not hold the connection: closing it ends the watcher,
  // which lets its sender go, so the queue closes.
  conn->close(0, "done");
  conn = Error("let go");
  (void)net::test::run_next(rt, accepted);
  // Closing the connection is no change of path and must not be reported as one.
  EXPECT_EQ(event_texts(drain(rt, rx)), std::vector<std::string>{});
  EXPECT_TRUE(watching.wait().ok());
  net::test::close_all(rt, {client, server});
}

// The endpoint id is the same each time, so two tickets made from these addresses can differ only
// through the relay and the direct addresses.
net::EndpointAddr addr_with(std::optional<std::string> relay, std::vector<SocketAddr> direct) {
  return net::EndpointAddr(net::EndpointId{9}, std::move(relay), std::move(direct));
}

TEST(TicketRefresh, PostsOnlyWhenTheTicketTextChanges) {
  Runtime rt(2);
  const Bytes32 root{3};
  const SocketAddr lan = SocketAddr::v4({192, 168, 1, 5}, 7823);
  const SocketAddr lo = SocketAddr::v4({127, 0, 0, 1}, 7823);
  const auto start = addr_with(std::nullopt, {lan, lo});
  // The same addresses in another order must give the same ticket text, or a mere reshuffle would
  // be announced as news.
  const auto reordered = addr_with(std::nullopt, {lo, lan});
  const auto relayed = addr_with("https://relay.example/", {lan, lo});
  const auto moved = addr_with("https://relay.example/", {lo});
  const std::string initial = make_share_ticket(start, root, TicketKind::Full);

  auto [changes_tx, changes_rx] = make_queue<net::EndpointAddr>();
  auto [tx, rx] = make_queue<app::TransferEvent>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // The first change is compared with `initial`, the text the user already has; later ones are
  // compared with the text posted last.
  asio::co_spawn(rt.executor(), run_ticket_refresh(std::move(changes_rx), root, initial, std::move(tx), stopped),
                 asio::detached);
  // Five changes, two events: `start` and `reordered` match the initial text, the first `relayed`
  // is posted, its repeat matches what was just posted, and `moved` is posted because the LAN
  // address is gone.
  for (const auto& a : {start, reordered, relayed, relayed, moved}) changes_tx.push(a);
  // Dropping the only sender ends the stream of addresses. The refresh then finishes and releases
  // its event sender, without which the drain would have no end to reach.
  changes_tx.reset();  // the endpoint closed
  const auto texts = event_texts(drain(rt, rx));
  const std::vector<std::string> want = {
      event_text(app::event::TicketUpdated{make_share_ticket(relayed, root, TicketKind::Full)}),
      event_text(app::event::TicketUpdated{make_share_ticket(moved, root, TicketKind::Full)}),
  };
  EXPECT_EQ(texts, want);
}

TEST(TicketRefresh, EndsWhenStoppedOrWhenNobodyListens) {
  Runtime rt(2);
  const Bytes32 root{3};
  const auto start = addr_with(std::nullopt, {SocketAddr::v4({127, 0, 0, 1}, 7823)});
  const auto relayed = addr_with("https://relay.example/", {SocketAddr::v4({127, 0, 0, 1}, 7823)});
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "receiver gone");
    auto [changes_tx, changes_rx] = make_queue<net::EndpointAddr>();
    auto [tx, rx] = make_queue<app::TransferEvent>();
    // In the first round the flag is set before the task even starts, so the change pushed
    // afterwards must already be ignored.
    auto stopped = std::make_shared<std::atomic<bool>>(stop);
    asio::co_spawn(rt.executor(),
                   run_ticket_refresh(std::move(changes_rx), root, make_share_ticket(start, root, TicketKind::Full),
                                      std::move(tx), stopped),
                   asio::detached);
    if (stop) {
      changes_tx.push(relayed);
      // Stopped: the change is not reported and the task has ended.
      EXPECT_EQ(event_texts(drain(rt, rx)), std::vector<std::string>{});
    } else {
      // Replacing the receiver with an empty one drops the listening end, so the refresh finds out
      // when it next tries to post.
      rx = app::EventReceiver();
      // The relay makes the ticket text differ from the initial one, which forces that attempt to
      // post. The task is detached and cannot be joined; its end is seen from outside, by a push
      // that is refused.
      changes_tx.push(relayed);
    }
    // The ended task has let go of the address stream.
    EXPECT_TRUE(relay::test::eventually([&] { return !changes_tx.push(relayed); }));
  }
}

TEST_F(ServingShare, AFullTicketFollowsTheRelayWhenItArrivesAndAnIdTicketNever) {
  relay::test::SharedPki::get();  // relay clients trust the test relays
  std::uint16_t port = 0;
  {
    // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of the
    // block, so the relay started later can take the same number.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  // Has to be set before the shares are prepared, as their endpoints are to look for a relay that
  // does not run yet.
  env.set("ZOF_RELAY_URL", "https://127.0.0.1:" + std::to_string(port));
  write("report.txt", "report");
  auto [full_tx, full_rx] = make_queue<app::TransferEvent>();
  auto [id_tx, id_rx] = make_queue<app::TransferEvent>();
  // Both shares offer the same file at the same time, each with its own workspace, endpoint and
  // queue, so their events can be told apart.
  auto full = prepare(files / "report.txt", TicketKind::Full, std::move(full_tx));
  auto id = prepare(files / "report.txt", TicketKind::Id, std::move(id_tx));
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  // No relay yet: the full ticket lists direct addresses only.
  auto first = ticket::parse_ticket(full->result.ticket);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->relay_url.has_value());
  EXPECT_FALSE(first->direct_addresses.empty());

  // Listens on the port that the endpoints have been trying since they were bound.
  relay::test::RelayProcess relay({}, port);
  // A changed direct address may also renew the ticket before the relay is there, so updates
  // without a relay are collected but do not end the wait.
  auto updates = events_until(rt, full_rx, [](const auto& e) {
    const auto* u = std::get_if<app::event::TicketUpdated>(&e);
    if (u == nullptr) return false;
    auto t = ticket::parse_ticket(u->ticket);
    return t.ok() && t->relay_url.has_value();
    // The relay client retries with a growing backoff (up to 30 s) while
    // the relay is not there yet; a loaded machine may need a few rounds.
  }, std::chrono::seconds(45));
  ASSERT_FALSE(updates.empty());
  // The wait stops at the event that met the condition, so the last one collected is the ticket
  // with the relay.
  const auto* latest = std::get_if<app::event::TicketUpdated>(&updates.back());
  ASSERT_NE(latest, nullptr);
  auto now = ticket::parse_ticket(latest->ticket);
  ASSERT_TRUE(now.ok());
  EXPECT_NE(now->relay_url->find("127.0.0.1:" + std::to_string(port)), std::string::npos) << *now->relay_url;
  // Only the ways to reach the share may change; the content and the endpoint stay those of the
  // first ticket.
  EXPECT_EQ(now->hash, first->hash);
  EXPECT_EQ(now->endpoint_id, first->endpoint_id);

  // The id share's endpoint got its relay too, yet its ticket never changes.
  auto id_endpoint = served(id->handle).router->endpoint();
  // Waiting for the relay comes before counting updates: had the address not changed, finding no
  // update would prove nothing.
  EXPECT_TRUE(relay::test::eventually([&] { return id_endpoint->addr().relay_url.has_value(); }));
  teardown(std::move(id->handle));
  EXPECT_EQ(count_of<app::event::TicketUpdated>(drain(rt, id_rx)), 0u);
  teardown(std::move(full->handle));
  // Every update that was posted was news.
  auto rest = drain(rt, full_rx);
  updates.insert(updates.end(), rest.begin(), rest.end());
  // Each update is compared with the one before it, starting from the ticket that the preparation
  // returned, so a repeated text is caught at any point of the chain.
  std::string last = full->result.ticket;
  for (const auto& e : updates) {
    if (const auto* u = std::get_if<app::event::TicketUpdated>(&e)) {
      EXPECT_NE(u->ticket, last);
      last = u->ticket;
    }
  }
}

class Teardown : public ShareTest {};

TEST_F(Teardown, RemovesTheWorkspaceAndEndsTheShare) {
  write("report.txt", "report");
  auto [tx, rx] = make_queue<app::TransferEvent>();
  auto share = prepare(files / "report.txt", TicketKind::Full, std::move(tx));
  ASSERT_TRUE(share.ok()) << share.error().to_string();
  // The path and the address are copied out now because the teardown consumes the handle and
  // everything behind it.
  const std::filesystem::path workspace = served(share->handle).workspace;
  const net::EndpointAddr addr = share_addr(share->handle);
  EXPECT_EQ(workspaces_in(tmp.path()), std::vector<std::filesystem::path>{workspace});
  // "zof-send-<pid>-<digits>" (no std::regex: libstdc++ 12's regex trips
  // -Wmaybe-uninitialized in the sanitizer build).
  const std::string name = workspace.filename().string();
  const std::string prefix = "zof-send-" + std::to_string(::getpid()) + "-";
  // The length check matters: for a name that ends right after the prefix, the search for a
  // non-digit would find nothing and wrongly pass.
  EXPECT_TRUE(name.size() > prefix.size() && name.rfind(prefix, 0) == 0 &&
              name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
      << workspace;
  EXPECT_TRUE(std::filesystem::exists(workspace / "blobs"));
  EXPECT_TRUE(app::dir_in_use(workspace));

  teardown(std::move(share->handle));
  EXPECT_TRUE(workspaces_in(tmp.path()).empty());
  // The in-use mark is part of the share's resources, so it has to be gone together with them.
  EXPECT_FALSE(app::dir_in_use(workspace));
  EXPECT_EQ(event_texts(drain(rt, rx)), std::vector<std::string>{});
  // The ticket no longer works.
  auto receiver = net::test::bind_or_die(rt, net::test::config({}));
  // The address was taken while the share ran and is still well formed, so the failure comes from
  // the endpoint being gone.
  auto conn = run(rt, receiver->connect(addr, std::string(blobs::kAlpn), 2s));
  EXPECT_FALSE(conn.ok());
  net::test::close_all(rt, {receiver});
}

// A blob handler that ignores both the closed connection and cancellation
// until the test lets it go.
Task<void> stuck(net::Connection, std::shared_future<void> gate, std::shared_ptr<std::atomic<bool>> ended) {
  // The wait blocks a thread of the blocking pool, where cancelling the coroutine cannot interrupt
  // it. The gate is captured by value so that it stays valid for as long as that thread waits.
  auto waiting = run_blocking([gate] { gate.wait(); });
  co_await std::move(waiting);
  *ended = true;
}

TEST_F(Teardown, ARouterThatDoesNotStopInTimeStillLosesItsWorkspace) {
  std::promise<void> release;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Whatever happens below, the stuck handler is let go before the runtime
  // goes, and has ended (its coroutines unwound on a running runtime).
  struct Release {
    std::promise<void>& p;
    std::shared_ptr<std::atomic<bool>> ended;
    // Runs on every way out of the test, a failed ASSERT included. It is declared after the
    // promise and the flag and so is destroyed before them.
    ~Release() {
      p.set_value();
      relay::test::eventually([this] { return ended->load(); }, std::chrono::seconds(10));
      // The flag is set inside the handler, shortly before its coroutine has really finished; the
      // pause covers that remainder.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } release_at_end{release, ended};
  std::shared_future<void> gate = release.get_future().share();

  // Put together by hand because a prepared share gets the store's own blob server. It has no
  // refresh and no in-use mark, and the teardown has to cope with both being absent.
  auto share = std::make_unique<ServedShare>();
  share->workspace = tmp.path() / workspace_name();
  std::filesystem::create_directories(share->workspace);
  share->store = std::move(store::Store::open(share->workspace)).value();
  // The endpoint has to offer both protocols that the router is given handlers for.
  auto endpoint =
      net::test::bind_or_die(rt, net::test::config({std::string(peer::kBlobsAlpn), std::string(peer::kDoneAlpn)}));
  const net::EndpointAddr addr = net::test::loopback_addr(*endpoint);
  auto [tx, rx] = make_queue<app::TransferEvent>();
  // The root is all zeros because no receiver sends a completion ping here. The lambda hands each
  // connection its own copy of the gate and the flag.
  Serving serving = start_serving_with(
      endpoint, [gate, ended](net::Connection c) { return stuck(std::move(c), gate, ended); }, Bytes32{},
      std::move(tx));
  share->router = serving.router;
  share->events = serving.events;
  share->blobs = serving.blobs;
  const std::filesystem::path workspace = share->workspace;

  auto receiver = net::test::bind_or_die(rt, net::test::config({}));
  auto conn = run(rt, connect_blobs(receiver, addr));
  // Once connected, the test waits for the count of 1: only then is the handler known to be
  // running. A teardown before that might find nothing that holds the router up.
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  (void)events_until(rt, rx, [](const auto& e) { return is_sending(e, 1); });

  StderrCapture err(scratch / "err.txt");
  // The router gets 300 ms, and the guard around its shutdown adds 2 s, so the teardown moves on
  // after about 2.3 s at the latest even if the shutdown never returns.
  teardown(app::ShareHandle(std::move(share)), 300ms);
  EXPECT_TRUE(err.contains("zof: router shutdown timed out; continuing\n")) << err.text();
  EXPECT_FALSE(err.contains("router shutdown error")) << err.text();
  // A router that did not stop must not keep the teardown from its later steps, closing the store
  // and deleting the folder.
  EXPECT_FALSE(std::filesystem::exists(workspace));
  // The stuck handler still runs, but the share's queue is closed.
  EXPECT_EQ(count_of<app::event::Sending>(drain(rt, rx)), 0u);
  net::test::close_all(rt, {receiver});
}

TEST_F(Teardown, ALiveWorkspaceOutlivesPruningAndStaleOnesGoWhenAShareStarts) {
  const auto eight_days_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  // Both folders are equally old and differ only in their prefix, so what happens to them shows
  // that pruning goes by the name as well as the age.
  const std::filesystem::path stale = tmp.path() / "zof-send-1-1";
  const std::filesystem::path other = tmp.path() / "other-1-1";
  for (const auto& d : {stale, other}) {
    std::filesystem::create_directories(d / "blobs");
    // Set after "blobs" was created, since adding an entry to a folder renews that folder's
    // modification time.
    std::filesystem::last_write_time(d, eight_days_ago);
  }
  write("report.txt", "report");
  auto [tx, rx] = make_queue<app::TransferEvent>();
  auto share = prepare(files / "report.txt", TicketKind::Id, std::move(tx));
  ASSERT_TRUE(share.ok()) << share.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(other));

  // A share that runs for more than a week is not pruned from under itself.
  const std::filesystem::path workspace = served(share->handle).workspace;
  // Makes the running share's folder look as old as the stale one above, which leaves the in-use
  // mark as the only thing that can save it.
  std::filesystem::last_write_time(workspace, eight_days_ago);
  app::prune_stale_dirs(tmp.path(), kWorkspacePrefix);
  EXPECT_TRUE(std::filesystem::exists(workspace));

  // The mark holds off pruning only; the share's own teardown still deletes the folder.
  teardown(std::move(share->handle));
  EXPECT_FALSE(std::filesystem::exists(workspace));
  (void)drain(rt, rx);
}

}  // namespace
}  // namespace zof::share
