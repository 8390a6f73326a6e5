/*
 * Translates between the JSON command surface and the functions that do the work. Each handler
 * decodes the arguments it needs, leaving at the first one that fails, then calls into sharing,
 * downloading, cache, ticket or diagnostics code with the pieces of AppContext that code needs.
 * The outcome goes back as a JSON value or an error. Handlers that wait on asynchronous work are
 * coroutines returning a Task; the others return their result directly.
 */
#include "app/lib/handlers.hpp"

#include "app/cache/cache_commands.hpp"
#include "app/received/received.hpp"
#include "app/ticket/inspect.hpp"
#include "app/ticket/qr.hpp"
#include "app/transfer/download_frames.hpp"
#include "app/transfer/share_frames.hpp"

// GCC 12 mishandles temporaries in an expression that contains co_await (a
// path argument was destroyed twice), so every task is built as a named local
// first and then awaited on its own.

namespace zof::app::handlers {
namespace {

// Passes an error on unchanged and turns a value into JSON, so it fits a T that json::value can be
// built from.
template <class T>
CallResult as_value(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return json::value(std::move(r).value());
}

}  // namespace

// Decodes all five arguments before judging any of them, so a malformed later argument is reported
// ahead of an unknown ticket type.
Task<CallResult> send_file(AppContext& ctx, const ArgReader& args) {
  ZOF_CO_TRY(std::string path, args.text("path"));
  ZOF_CO_TRY(std::string ticket_type, args.text("ticketType"));
  ZOF_CO_TRY(std::uint32_t max_downloads, args.u32("maxDownloads"));
  ZOF_CO_TRY(std::uint64_t expires_secs, args.u64("expiresSecs"));
  ZOF_CO_TRY(auto channel, args.channel("onEvent"));
  // An exact comparison: neither "ID" nor " id" is accepted.
  if (ticket_type != "id" && ticket_type != "full") {
    co_return Error("unknown ticket type '" + ticket_type + "' (use 'id' or 'full')");
  }
  if (max_downloads < 1 || max_downloads > 99) co_return Error("downloads must be between 1 and 99");
  // expires_secs is not range-checked here, so lifetime_from_secs receives values from 0 up to the
  // largest 64-bit number.
  ShareLimits limits{max_downloads, lifetime_from_secs(expires_secs)};
  // Both strings are moved from here on, which is why the checks that quote ticket_type come
  // first.
  auto task = app::send_file(ctx.tasks, ctx.state, ctx.services.shares, ShareRequest{std::move(path), std::move(ticket_type)},
                             limits, std::move(channel), ctx.lifetime_timer);
  co_return as_value(co_await std::move(task));
}

Task<CallResult> stop_sharing(AppContext& ctx, const ArgReader&) {
  // Passes the service by reference, so the pointer must be set and the service must stay alive
  // until the awaited task ends.
  auto task = app::stop_sharing(ctx.state, *ctx.services.shares);
  co_return as_value(co_await std::move(task));
}

Task<CallResult> preview_ticket(AppContext& ctx, const ArgReader& args) {
  ZOF_CO_TRY(std::string ticket, args.text("ticket"));
  auto task = app::preview_ticket(ctx.services.previews, ctx.cache_lock, ctx.app_data, std::move(ticket));
  co_return as_value(co_await std::move(task));
}

// Arguments are decoded before app::receive_file is called, so a bad call ends without occupying
// the single download slot.
Task<CallResult> receive_file(AppContext& ctx, const ArgReader& args) {
  ZOF_CO_TRY(std::string ticket, args.text("ticket"));
  ZOF_CO_TRY(std::string save_dir, args.text("saveDir"));
  ZOF_CO_TRY(auto channel, args.channel("onEvent"));
  auto task = app::receive_file(ctx.tasks, ctx.state, ctx.services.downloads, ctx.cache_lock, ctx.app_data,
                                ReceiveArgs{std::move(ticket), std::move(save_dir)}, std::move(channel));
  co_return as_value(co_await std::move(task));
}

// Differs from cancel_receive only in the StopRequest; both act on the download recorded in
// ctx.state and share the same time limit.
Task<CallResult> pause_receive(AppContext& ctx, const ArgReader&) {
  auto task = stop_download(ctx.state, StopRequest::Pause, ctx.stop_close_limit);
  co_return as_value(co_await std::move(task));
}

Task<CallResult> cancel_receive(AppContext& ctx, const ArgReader&) {
  auto task = stop_download(ctx.state, StopRequest::Cancel, ctx.stop_close_limit);
  co_return as_value(co_await std::move(task));
}

Task<CallResult> clear_cache(AppContext& ctx, const ArgReader&) {
  // Takes the state as well as the cache lock, because clearing is refused while a download is
  // running.
  auto task = app::clear_cache(ctx.state, ctx.cache_lock, ctx.app_data);
  co_return as_value(co_await std::move(task));
}

CallResult get_cache_info(AppContext& ctx, const ArgReader&) { return as_value(app::get_cache_info(ctx.app_data)); }

CallResult reveal_received(AppContext& ctx, const ArgReader&) {
  return as_value(app::reveal_received(ctx.state, *ctx.services.launcher));
}

CallResult open_received(AppContext& ctx, const ArgReader&) {
  return as_value(app::open_received(ctx.state, *ctx.services.launcher));
}

CallResult inspect_ticket(AppContext&, const ArgReader& args) {
  ZOF_TRY(std::string ticket, args.text("ticket"));
  auto info = ticket::inspect_ticket(ticket);
  // The ticket message is shown alone; the parser's reason is for diagnostics.
  if (!info.ok()) return Error(info.error().message());
  return json::value(std::move(info).value());
}

// Has no failure path: an empty queue gives an empty array.
CallResult take_pending_tickets(AppContext& ctx, const ArgReader&) {
  return json::value(app::take_pending_tickets(ctx.pending_tickets));
}

// A missing file and an unreadable image both end in the error returned by the decoder, of which
// only the message is passed on.
CallResult decode_qr_ticket(AppContext&, const ArgReader& args) {
  ZOF_TRY(std::string path, args.text("path"));
  auto ticket = ticket::decode_qr_ticket(std::filesystem::path(path));
  if (!ticket.ok()) return Error(ticket.error().message());
  return json::value(std::move(ticket).value());
}

// Nothing is caught here. An exception from the service travels through the await to the caller,
// where it is answered as "command get_diagnostics failed: " plus its text.
Task<CallResult> get_diagnostics(AppContext& ctx, const ArgReader&) {
  auto task = ctx.services.diagnostics->run();
  co_return as_value(co_await std::move(task));
}

}  // namespace zof::app::handlers
