/*
 * Turns the application's callback-style commands into something a coroutine can await. start_call
 * dispatches a command whose callback pushes the answer into a queue, and PendingAnswer takes it
 * from the other end. run_on_runtime bridges to ordinary code by blocking on a future, so a
 * runtime thread that called it could wait for itself.
 */
#include "cli/call.hpp"

#include <future>
#include <ostream>

#include "app/diagnostics/diagnostics_service.hpp"
#include "app/download/download_services.hpp"
#include "app/share/share_service.hpp"

namespace zof::cli {

app::AppServices terminal_services() {
  app::AppServices services = app::default_app_services();
  services.shares = share::make_share_service();
  app::DownloadServices receiving = app::make_download_services();
  services.previews = std::move(receiving.previews);
  services.downloads = std::move(receiving.downloads);
  services.diagnostics = diagnostics::make_diagnostics_service();
  return services;
}

Task<void> PendingAnswer::ready() { co_await rx_.wait_ready(); }

Task<app::Answer> PendingAnswer::get() {
  auto next = rx_.next();
  std::optional<app::Answer> answer = co_await std::move(next);
  // The callback owns the sending end, so if it is dropped without being called, the queue ends
  // empty and the caller gets a failure instead of waiting forever.
  if (!answer) co_return app::Answer::failure("the command ended without an answer");
  co_return std::move(*answer);
}

PendingAnswer start_call(app::AppContext& ctx, std::string_view command, const json::object& args,
                         app::EventChannelFactory channels) {
  auto [tx, rx] = make_queue<app::Answer>();
  app::dispatch(ctx, command, args, std::move(channels), [tx = std::move(tx)](app::Answer a) { tx.push(std::move(a)); });
  return PendingAnswer(std::move(rx));
}

int run_on_runtime(app::AppContext& ctx, std::ostream& err, std::function<Task<int>()> main) {
  auto done = asio::co_spawn(ctx.runtime.executor(), main(), asio::use_future);
  try {
    return done.get();
  } catch (const std::exception& e) {
    err << "zof: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace zof::cli
