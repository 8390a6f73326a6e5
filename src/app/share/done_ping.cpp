#include "app/share/done_ping.hpp"

#include <algorithm>
#include <exception>

#include "base/diag.hpp"
#include "base/with_timeout.hpp"

namespace zof::share {
namespace {

Task<Status> run_exchange(std::shared_ptr<net::Endpoint> endpoint, net::EndpointAddr sender, Bytes32 root,
                          net::Duration limit) {
  auto connecting = endpoint->connect(std::move(sender), std::string(kDoneAlpn), limit);
  auto conn = co_await std::move(connecting);
  if (!conn.ok()) co_return Error("done-ping connect failed", std::move(conn).error());
  auto opening = conn->open_bi();
  auto stream = co_await std::move(opening);
  if (!stream.ok()) co_return Error("no ping stream", std::move(stream).error());
  auto writing = stream->send.write(root);
  if (auto w = co_await std::move(writing); !w.ok()) co_return Error("ping write failed", std::move(w).error());
  auto finishing = stream->send.finish();
  if (auto f = co_await std::move(finishing); !f.ok()) co_return Error("ping finish failed", std::move(f).error());
  // Only that an answer came matters, not what it says.
  std::uint8_t ack = 0;
  auto reading = stream->recv.read_exact(std::span<std::uint8_t>(&ack, 1));
  if (auto r = co_await std::move(reading); !r.ok()) co_return Error("no ping ack", std::move(r).error());
  co_return ok();
}

Task<Status> answer_ping(net::Connection& conn, const PingTarget& target) {
  auto accepting = conn.accept_bi();
  auto stream = co_await std::move(accepting);
  if (!stream.ok()) co_return Error("no ping stream", std::move(stream).error());
  auto reading = stream->recv.read_to_end(kPingReadLimit);
  auto ping = co_await std::move(reading);
  if (!ping.ok()) co_return Error("unreadable ping", std::move(ping).error());

  const bool names_share = ping->size() == kPingSize && std::equal(ping->begin(), ping->end(), target.root.begin());
  const bool counts = names_share && target.served && target.served->contains(conn.remote_id()) && target.events;

  // The acknowledgement goes out before the delivery is posted: a delivery
  // that reaches the download limit tears the share down at once, which
  // would otherwise cut the acknowledgement off. A failed acknowledgement
  // still counts the delivery.
  static constexpr std::uint8_t kAck[1] = {kPingAck};
  Status acked = ok();
  auto writing = stream->send.write(ByteSpan(kAck));
  if (auto w = co_await std::move(writing); !w.ok()) {
    acked = Error("ack write failed", std::move(w).error());
  } else {
    auto finishing = stream->send.finish();
    if (auto f = co_await std::move(finishing); !f.ok()) acked = Error("ack finish failed", std::move(f).error());
  }
  if (counts) (void)target.events->post(app::event::Delivered{});
  if (!acked.ok()) co_return acked;
  co_return ok();
}

}  // namespace

Task<Status> send_completion_ping(std::shared_ptr<net::Endpoint> endpoint, net::EndpointAddr sender, Bytes32 root,
                                  net::Duration limit) {
  // An exchange that runs out of time is cancelled where it waits (connect,
  // write or read); its connection goes with it.
  auto exchange = run_exchange(std::move(endpoint), std::move(sender), root, limit);
  std::optional<Status> result;
  try {
    auto bounded = with_timeout(std::move(exchange), limit);
    result = co_await std::move(bounded);
  } catch (const std::exception&) {
    co_return Error("completion ping failed");
  }
  if (!result) {
    diag("completion ping timed out");
    co_return Error("completion ping timed out");
  }
  co_return std::move(*result);
}

Task<void> handle_completion_ping(net::Connection conn, std::shared_ptr<const PingTarget> target) {
  auto answering = answer_ping(conn, *target);
  Status answered = co_await std::move(answering);
  if (!answered.ok()) diag("bad completion ping: " + answered.error().to_string());
}

net::Router::Handler completion_ping_handler(std::shared_ptr<const PingTarget> target) {
  return [target = std::move(target)](net::Connection conn) { return handle_completion_ping(std::move(conn), target); };
}

}  // namespace zof::share
