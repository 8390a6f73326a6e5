// The share's ticket, and the task that keeps a full ticket current: when the
// endpoint's address changes (a new home relay, new direct addresses) the
// receivers need a new ticket, which the share reports as TicketUpdated.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app/transfer/event.hpp"
#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/task_group.hpp"
#include "net/endpoint.hpp"

namespace zof::share {

// "id": the ticket names the endpoint id alone; "full": also its relay URL
// and direct addresses.
enum class TicketKind { Id, Full };

// The ticket text for the collection `root` (hash-sequence format) at addr.
std::string make_share_ticket(const net::EndpointAddr& addr, const Bytes32& root, TicketKind kind);

// The running refresh task, as the share holds it (it owns the task).
class TicketRefresh {
 public:
  TicketRefresh() = default;
  TicketRefresh(std::shared_ptr<std::atomic<bool>> stopped, std::shared_ptr<TaskGroup> task)
      : stopped_(std::move(stopped)), task_(std::move(task)) {}
  // Nothing is posted after this, and the task is cancelled.
  void stop() const {
    if (stopped_) stopped_->store(true);
    if (task_) task_->cancel();
  }
  // Waits for the task to end (after stop(), at once).
  Task<void> join() const {
    if (task_) (void)co_await task_->join();
  }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_;
  std::shared_ptr<TaskGroup> task_;
};

// Starts the refresh task for a full ticket on the endpoint's executor;
// `ticket` is the text the share started with.
TicketRefresh start_ticket_refresh(const std::shared_ptr<net::Endpoint>& endpoint, const Bytes32& root,
                                   std::string ticket, app::EventSender events);

// The task: for each address from `changes`, a full ticket; posted as
// TicketUpdated when its text differs from the last one. Ends when the
// address stream ends, the queue's receiving end is gone or `stopped` is set.
Task<void> run_ticket_refresh(QueueReceiver<net::EndpointAddr> changes, Bytes32 root, std::string last,
                              app::EventSender events, std::shared_ptr<const std::atomic<bool>> stopped);

}  // namespace zof::share
