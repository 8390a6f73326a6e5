// The handlers behind the command table, each decoding its own arguments in
// table order. Internal to the command surface.
#pragma once

#include "app/lib/args.hpp"
#include "app/lib/context.hpp"
#include "base/async.hpp"
#include "base/json.hpp"

namespace zof::app::handlers {

using CallResult = Result<json::value>;

// As coroutines, the Task handlers keep ctx and args as references, so both objects must live
// until the task has finished, not just until the call returns.
Task<CallResult> send_file(AppContext& ctx, const ArgReader& args);
Task<CallResult> stop_sharing(AppContext& ctx, const ArgReader& args);
Task<CallResult> preview_ticket(AppContext& ctx, const ArgReader& args);
// Finishes only when the download ends, so a pause or cancel has to arrive as a separate command
// meanwhile.
Task<CallResult> receive_file(AppContext& ctx, const ArgReader& args);
Task<CallResult> pause_receive(AppContext& ctx, const ArgReader& args);
Task<CallResult> cancel_receive(AppContext& ctx, const ArgReader& args);
Task<CallResult> clear_cache(AppContext& ctx, const ArgReader& args);
// Handlers returning a plain CallResult have done their work by the time they return; there is no
// task to await.
CallResult get_cache_info(AppContext& ctx, const ArgReader& args);
CallResult reveal_received(AppContext& ctx, const ArgReader& args);
CallResult open_received(AppContext& ctx, const ArgReader& args);
CallResult inspect_ticket(AppContext& ctx, const ArgReader& args);
CallResult take_pending_tickets(AppContext& ctx, const ArgReader& args);
CallResult decode_qr_ticket(AppContext& ctx, const ArgReader& args);
Task<CallResult> get_diagnostics(AppContext& ctx, const ArgReader& args);

}  // namespace zof::app::handlers
