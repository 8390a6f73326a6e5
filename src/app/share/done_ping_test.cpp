// The completion ping between a real share and receivers on loopback: what
// counts as a delivery, what is acknowledged, and the receiver's time limit.
#include "app/share/done_ping.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/share/share_test_support.hpp"

namespace zof::share {
namespace {

using namespace testing;

// Sends `payload` as a ping the raw way and reads the whole answer.
Task<Result<Bytes>> raw_ping(std::shared_ptr<net::Endpoint> ep, net::EndpointAddr addr, Bytes payload) {
  auto connecting = ep->connect(std::move(addr), std::string(peer::kDoneAlpn), 5s);
  ZOF_CO_TRY(net::Connection conn, co_await std::move(connecting));
  auto opening = conn.open_bi();
  ZOF_CO_TRY(net::BiStream st, co_await std::move(opening));
  auto writing = st.send.write(payload);
  ZOF_CO_CHECK(co_await std::move(writing));
  // The handler reads the ping to the end of the stream, so without this finish it would go on
  // waiting for more bytes and send no answer.
  auto finishing = st.send.finish();
  ZOF_CO_CHECK(co_await std::move(finishing));
  // The limit is above the one byte of an acknowledgement, so a slightly longer wrong answer still
  // arrives whole and fails the comparison with "1".
  auto reading = st.recv.read_to_end(16);
  co_return co_await std::move(reading);
}

// Connects over the blob protocol and fetches the whole share, so that the
// share has served this receiver.
Task<Status> download(std::shared_ptr<net::Endpoint> ep, std::shared_ptr<store::Store> store, net::EndpointAddr addr,
                      Bytes32 root) {
  auto connecting = connect_blobs(ep, std::move(addr));
  ZOF_CO_TRY(net::Connection conn, co_await std::move(connecting));
  auto downloading = download_share(conn, store, root);
  // conn has to outlive this await. The later ping uses a new connection from the same endpoint,
  // and the share recognises it by the endpoint's id.
  ZOF_CO_CHECK(co_await std::move(downloading));
  co_return ok();
}

class CompletionPing : public ShareTest {};

// Real goes through peer::send_completion_ping; the others are bytes for raw_ping, with their
// length in the name where it matters.
enum class Payload { Real, Root, Other32, Short31, Max64, Empty, Over65 };

Bytes payload_bytes(Payload p, const Bytes32& root) {
  switch (p) {
    case Payload::Root: return Bytes(root.begin(), root.end());
    case Payload::Other32: {
      Bytes b(root.begin(), root.end());
      // Flipping the last bit keeps the length right and the first 31 bytes equal, so only a
      // comparison that reaches the last byte refuses it.
      b[31] ^= 1;
      return b;
    }
    // Every byte here matches the root, so the length check alone has to refuse it.
    case Payload::Short31: return Bytes(root.begin(), root.begin() + 31);
    case Payload::Max64: return Bytes(64, 0x31);
    case Payload::Empty: return Bytes();
    // One byte more than Max64: that one must still be read and acknowledged, this one must fail
    // the read, which pins the limit from both sides.
    case Payload::Over65: return Bytes(65, 0x31);
    case Payload::Real: break;
  }
  return Bytes();
}

TEST_F(CompletionPing, CountsOnlyTheRootHashFromAServedReceiverAndAcknowledgesEveryReadablePing) {
  struct Case {
    const char* name;
    bool served;                  // downloaded over the blob protocol first
    std::vector<Payload> pings;   // each on a connection of its own
    // Summed over all pings of the case: a repeated right hash counts again, so two pings give 2.
    std::size_t delivered;
    bool acknowledged;            // each raw ping answered with exactly "1"
  };
  const std::vector<Case> cases = {
      {"peer::send_completion_ping", true, {Payload::Real}, 1, true},
      {"right hash twice", true, {Payload::Root, Payload::Root}, 2, true},
      {"other 32 bytes", true, {Payload::Other32}, 0, true},
      {"31 bytes", true, {Payload::Short31}, 0, true},
      {"64 bytes", true, {Payload::Max64}, 0, true},
      {"nothing", true, {Payload::Empty}, 0, true},
      {"never served", false, {Payload::Root, Payload::Real}, 0, true},
      {"65 bytes", true, {Payload::Over65}, 0, false},
  };
  write("report.txt", "the share's only file");
  // Each case prepares its own share and receiver, so served peers and events of one case cannot
  // affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture err(scratch / "err.txt");
    auto [tx, rx] = make_queue<app::TransferEvent>();
    auto share = prepare(files / "report.txt", TicketKind::Full, std::move(tx));
    ASSERT_TRUE(share.ok()) << share.error().to_string();
    const Bytes32 root = root_of(share->result.ticket);
    const net::EndpointAddr addr = share_addr(share->handle);

    // The folder name is the same in every case, so what the previous receiver stored must go
    // first.
    std::filesystem::remove_all(scratch / "recv");
    auto receiver = Receiver::make(rt, scratch / "recv");
    if (c.served) {
      auto got = run(rt, download(receiver.endpoint, receiver.store, addr, root));
      ASSERT_TRUE(got.ok()) << got.error().to_string();
    }
    for (Payload p : c.pings) {
      if (p == Payload::Real) {
        auto pinged = run(rt, peer::send_completion_ping(receiver.endpoint, addr, root));
        EXPECT_TRUE(pinged.ok()) << pinged.error().to_string();
        continue;
      }
      auto answer = run(rt, raw_ping(receiver.endpoint, addr, payload_bytes(p, root)));
      if (c.acknowledged) {
        ASSERT_TRUE(answer.ok()) << answer.error().to_string();
        EXPECT_EQ(std::string(as_chars(*answer)), "1");
      } else {
        // The message is built only when the expectation fails, which is exactly when answer holds
        // a value to print.
        EXPECT_FALSE(answer.ok()) << "acknowledged: " << std::string(as_chars(*answer));
      }
    }
    if (!c.acknowledged) {
      // The handler writes its line independently of the receiver seeing the failure, so the test
      // waits for it.
      EXPECT_TRUE(err.wait_for("zof: bad completion ping: unreadable ping")) << err.text();
    }
    // Delivered is posted after the acknowledgement, so a receiver can hold its answer before the
    // event exists. Events are therefore counted after the teardown, not straight after the ping.
    teardown(std::move(share->handle));
    const auto events = drain(rt, rx);
    EXPECT_EQ(count_of<app::event::Delivered>(events), c.delivered);
    if (c.acknowledged) {
      EXPECT_FALSE(err.contains("bad completion ping")) << err.text();
    }
    receiver.close(rt);
  }
}

// A sender that takes the ping's connection and stream but never answers.
Task<void> silent_sender(net::Connection conn, std::shared_ptr<std::promise<void>> entered) {
  auto accepting = conn.accept_bi();
  auto st = co_await std::move(accepting);
  // Set even when no stream arrived, so the waiting test is released either way. A promise takes
  // one value only, so each needs a handler that runs once.
  entered->set_value();
  if (!st.ok()) co_return;
  // Returning here would drop the connection and stream, and the receiver could see them end
  // instead of meeting silence until its limit.
  auto closing = conn.closed();
  co_await std::move(closing);
}

TEST_F(CompletionPing, ReceiverGivesUpAtItsLimit) {
  enum class Sender { Silent, Gone };
  struct Case {
    const char* name;
    Sender sender;
    bool timed_out_line;  // the line must be written (silently failing is allowed when the sender is gone)
  };
  const std::vector<Case> cases = {
      {"sender never answers", Sender::Silent, true},
      {"sender gone", Sender::Gone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture err(scratch / "err.txt");
    auto sender = net::test::bind_or_die(rt, net::test::config({std::string(peer::kDoneAlpn)}));
    auto entered = std::make_shared<std::promise<void>>();
    std::shared_ptr<net::Router> router;
    if (c.sender == Sender::Silent) {
      router = net::Router::start(sender, {{std::string(peer::kDoneAlpn), [entered](net::Connection conn) {
                                              return silent_sender(std::move(conn), entered);
                                            }}});
    }
    // Read while the endpoint is still open, because the Gone case closes it next.
    const net::EndpointAddr addr = net::test::loopback_addr(*sender);
    if (c.sender == Sender::Gone) net::test::close_all(rt, {sender});

    auto receiver = net::test::bind_or_die(rt, net::test::config({}));
    // No share stands behind this sender, so the root is arbitrary; the last argument shortens the
    // limit to one second.
    auto pinged = run(rt, peer::send_completion_ping(receiver, addr, Bytes32{1}, 1s));
    EXPECT_FALSE(pinged.ok());
    if (c.timed_out_line) {
      EXPECT_EQ(pinged.error().message(), "completion ping timed out");
      EXPECT_TRUE(err.contains("zof: completion ping timed out\n")) << err.text();
    } else if (pinged.error().message() != "completion ping timed out") {
      EXPECT_EQ(pinged.error().message(), "done-ping connect failed");
      EXPECT_FALSE(err.contains("completion ping timed out")) << err.text();
    }
    if (router) {
      // Shows that the ping reached the sender's handler, so the timeout came from the missing
      // answer and not from a failed connect.
      EXPECT_EQ(entered->get_future().wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(run(rt, router->shutdown(5s)).ok());
    }
    net::test::close_all(rt, {receiver, sender});
  }
}

}  // namespace
}  // namespace zof::share
