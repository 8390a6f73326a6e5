/*
 * Turns an endpoint address into ticket text and posts new text when that address changes. The
 * starter subscribes, posts at once if the current address no longer matches the given ticket,
 * then hands the stream to a task on the endpoint's executor. The returned object and the task
 * share one stop flag.
 */
#include "app/share/share_ticket.hpp"

#include "app/ticket/ticket.hpp"

namespace zof::share {

std::string make_share_ticket(const net::EndpointAddr& addr, const Bytes32& root, TicketKind kind) {
  ticket::Ticket t;
  t.endpoint_id = addr.id;
  if (kind == TicketKind::Full) {
    t.relay_url = addr.relay_url;
    t.direct_addresses = addr.direct_addresses;
  }
  t.format = ticket::BlobFormat::HashSeq;
  t.hash = root;
  return ticket::format_ticket(t);
}

Task<void> run_ticket_refresh(QueueReceiver<net::EndpointAddr> changes, Bytes32 root, std::string last,
                              app::EventSender events, std::shared_ptr<const std::atomic<bool>> stopped) {
  for (;;) {
    auto next = changes.next();
    std::optional<net::EndpointAddr> addr = co_await std::move(next);
    // Read after the wait, because stop() may set the flag while the task is suspended.
    if (!addr || stopped->load()) co_return;
    std::string ticket = make_share_ticket(*addr, root, TicketKind::Full);
    // Address changes the ticket does not show (e.g. the same addresses in
    // another order) are not news to anyone.
    if (ticket == last) continue;
    // Only the latest text is remembered: starting from A, the texts B, B, A post B and then A
    // again.
    last = ticket;
    if (!events.push(app::event::TicketUpdated{std::move(ticket)})) co_return;
  }
}

TicketRefresh start_ticket_refresh(const std::shared_ptr<net::Endpoint>& endpoint, const Bytes32& root,
                                   std::string ticket, app::EventSender events) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  net::AddrWatch watch = endpoint->watch_addr();
  // A change between the making of `ticket` and this subscription is news too.
  if (std::string now = make_share_ticket(watch.current, root, TicketKind::Full); now != ticket) {
    // The task begins from this text, so the same address arriving again posts nothing.
    ticket = now;
    events.push(app::event::TicketUpdated{std::move(now)});
  }
  auto task = std::make_shared<TaskGroup>(endpoint->executor());
  task->spawn(run_ticket_refresh(std::move(watch.changes), root, std::move(ticket), std::move(events), stopped));
  return TicketRefresh(std::move(stopped), std::move(task));
}

}  // namespace zof::share
