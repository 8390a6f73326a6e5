/*
 * Sends the receiver's completion ping and turns each way it can go wrong into an error value.
 * run_exchange() performs the network steps in order, and send_completion_ping() puts one time
 * limit around the whole of it.
 */
#include "app/peer/completion_ping.hpp"

#include <exception>

#include "base/diag.hpp"
#include "base/with_timeout.hpp"

namespace zof::peer {
namespace {

Task<Status> run_exchange(std::shared_ptr<net::Endpoint> endpoint, net::EndpointAddr sender, Bytes32 root,
                          net::Duration limit) {
  // The same limit is given to the connect step, but the total is bounded by the caller's timeout,
  // not by adding up steps.
  auto connecting = endpoint->connect(std::move(sender), std::string(kDoneAlpn), limit);
  auto conn = co_await std::move(connecting);
  if (!conn.ok()) co_return Error("done-ping connect failed", std::move(conn).error());
  auto opening = conn->open_bi();
  auto stream = co_await std::move(opening);
  if (!stream.ok()) co_return Error("no ping stream", std::move(stream).error());
  auto writing = stream->send.write(root);
  if (auto w = co_await std::move(writing); !w.ok()) co_return Error("ping write failed", std::move(w).error());
  // Must come before the read: the sender reads to the end of the stream before it answers, so
  // without it both sides would wait.
  auto finishing = stream->send.finish();
  if (auto f = co_await std::move(finishing); !f.ok()) co_return Error("ping finish failed", std::move(f).error());
  // Only that an answer came matters, not what it says.
  std::uint8_t ack = 0;
  auto reading = stream->recv.read_exact(std::span<std::uint8_t>(&ack, 1));
  if (auto r = co_await std::move(reading); !r.ok()) co_return Error("no ping ack", std::move(r).error());
  co_return ok();
}

}  // namespace

Task<Status> send_completion_ping(std::shared_ptr<net::Endpoint> endpoint, net::EndpointAddr sender, Bytes32 root,
                                  net::Duration limit) {
  // An exchange that runs out of time is cancelled where it waits (connect,
  // write or read); its connection goes with it.
  auto exchange = run_exchange(std::move(endpoint), std::move(sender), root, limit);
  // Empty after the wait means that time ran out; otherwise it holds the exchange's own status,
  // success or failure.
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

}  // namespace zof::peer
