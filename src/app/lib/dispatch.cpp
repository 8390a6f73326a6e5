/*
 * Routes a command name to its handler and passes the outcome to the responder as one answer. JSON
 * text is parsed first and then takes the same path as ready-made arguments. A table decides how
 * each command runs: call entries finish and answer before dispatch returns, while task entries
 * become coroutines in the context's task group and answer when they end. Exceptions from handlers
 * become failure answers on both paths.
 */
#include "app/lib/dispatch.hpp"

#include <exception>

#include "app/lib/handlers.hpp"

namespace zof::app {
namespace {

using CallFn = handlers::CallResult (*)(AppContext&, const ArgReader&);
using TaskFn = Task<handlers::CallResult> (*)(AppContext&, const ArgReader&);

// Exactly one of the two function pointers is set; dispatch takes a null call to mean that task is
// there to run.
struct Entry {
  CommandInfo info;
  CallFn call = nullptr;
  TaskFn task = nullptr;
};

constexpr Entry call_entry(std::string_view name, CallFn fn) { return Entry{{name, RunsOn::CallThread}, fn, nullptr}; }
constexpr Entry task_entry(std::string_view name, TaskFn fn) { return Entry{{name, RunsOn::Task}, nullptr, fn}; }

const std::array<Entry, 14>& table() {
  static const std::array<Entry, 14> t = {
      task_entry("send_file", handlers::send_file),
      task_entry("stop_sharing", handlers::stop_sharing),
      task_entry("preview_ticket", handlers::preview_ticket),
      task_entry("receive_file", handlers::receive_file),
      task_entry("pause_receive", handlers::pause_receive),
      task_entry("cancel_receive", handlers::cancel_receive),
      task_entry("clear_cache", handlers::clear_cache),
      call_entry("get_cache_info", handlers::get_cache_info),
      call_entry("reveal_received", handlers::reveal_received),
      call_entry("open_received", handlers::open_received),
      call_entry("inspect_ticket", handlers::inspect_ticket),
      call_entry("take_pending_tickets", handlers::take_pending_tickets),
      call_entry("decode_qr_ticket", handlers::decode_qr_ticket),
      task_entry("get_diagnostics", handlers::get_diagnostics),
  };
  return t;
}

Answer to_answer(handlers::CallResult r) {
  if (!r.ok()) return Answer::failure(r.error().to_string());
  return Answer::success(std::move(r).value());
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// Takes args, channels and respond by value so that they live in the coroutine frame: the caller's
// objects may be gone once the task first suspends. ctx stays a reference, so the context must
// outlive the task.
Task<void> run_task(AppContext& ctx, TaskFn fn, std::string_view name, json::object args,
                    EventChannelFactory channels, Responder respond) {
  Answer answer;
  try {
    // Refers to the args and channels in this frame, and stays alive until the awaited handler is
    // done with it.
    ArgReader reader(name, args, &channels);
    auto task = fn(ctx, reader);
    answer = to_answer(co_await std::move(task));
  } catch (...) {
    // A handler is not meant to throw; the call is still answered.
    answer = Answer::failure("command " + std::string(name) + " failed: " + exception_text(std::current_exception()));
  }
  // Outside the try block, so an exception from the responder cannot lead to a second answer.
  respond(std::move(answer));
}

}  // namespace

const std::array<CommandInfo, 14>& commands() {
  static const std::array<CommandInfo, 14> infos = [] {
    // Copied from the table once, on the first call, so the public list keeps the table's order
    // and cannot drift from it.
    std::array<CommandInfo, 14> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = table()[i].info;
    return out;
  }();
  return infos;
}

void dispatch(AppContext& ctx, std::string_view command, const json::object& args, EventChannelFactory channels,
              Responder respond) {
  const Entry* entry = nullptr;
  for (const Entry& e : table()) {
    if (e.info.name == command) entry = &e;
  }
  if (entry == nullptr) {
    respond(Answer::failure("command " + std::string(command) + " not found"));
    return;
  }
  if (entry->call != nullptr) {
    Answer answer;
    try {
      ArgReader reader(entry->info.name, args, &channels);
      answer = to_answer(entry->call(ctx, reader));
    } catch (...) {
      answer = Answer::failure("command " + std::string(command) + " failed: " +
                               exception_text(std::current_exception()));
    }
    respond(std::move(answer));
    return;
  }
  // Passes the table's name, not the caller's `command`, because the task keeps only a view and
  // the table's text lasts for the whole program. The arguments are copied here, before dispatch
  // returns.
  ctx.tasks.spawn(run_task(ctx, entry->task, entry->info.name, args, std::move(channels), std::move(respond)));
}

void dispatch_json(AppContext& ctx, std::string_view command, std::string_view args_json, EventChannelFactory channels,
                   Responder respond) {
  boost::system::error_code ec;
  json::value parsed = json::parse(args_json, ec);
  // Valid JSON of another kind, such as `[]` or `null`, is refused just like a syntax error.
  if (ec || !parsed.is_object()) {
    respond(Answer::failure("invalid args for command `" + std::string(command) + "`: expected one JSON object"));
    return;
  }
  // `parsed` dies when this function returns, which is fine even for task commands, since they
  // work on their own copy.
  dispatch(ctx, command, parsed.as_object(), std::move(channels), std::move(respond));
}

}  // namespace zof::app
