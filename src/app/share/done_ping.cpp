#include "app/share/done_ping.hpp"

#include <algorithm>

#include "base/diag.hpp"

namespace zof::share {
namespace {

Task<Status> answer_ping(net::Connection& conn, const PingTarget& target) {
  auto accepting = conn.accept_bi();
  auto stream = co_await std::move(accepting);
  if (!stream.ok()) co_return Error("no ping stream", std::move(stream).error());
  auto reading = stream->recv.read_to_end(peer::kPingReadLimit);
  auto ping = co_await std::move(reading);
  if (!ping.ok()) co_return Error("unreadable ping", std::move(ping).error());

  const bool names_share = ping->size() == peer::kPingSize && std::equal(ping->begin(), ping->end(), target.root.begin());
  const bool counts = names_share && target.served && target.served->contains(conn.remote_id()) && target.events;

  // The acknowledgement goes out before the delivery is posted: a delivery
  // that reaches the download limit tears the share down at once, which
  // would otherwise cut the acknowledgement off. A failed acknowledgement
  // still counts the delivery.
  static constexpr std::uint8_t kAck[1] = {peer::kPingAck};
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

Task<void> handle_completion_ping(net::Connection conn, std::shared_ptr<const PingTarget> target) {
  auto answering = answer_ping(conn, *target);
  Status answered = co_await std::move(answering);
  if (!answered.ok()) diag("bad completion ping: " + answered.error().to_string());
}

net::Router::Handler completion_ping_handler(std::shared_ptr<const PingTarget> target) {
  return [target = std::move(target)](net::Connection conn) { return handle_completion_ping(std::move(conn), target); };
}

}  // namespace zof::share
