// `zof receive TICKET [--dir FOLDER]` and `zof preview TICKET`. A receive
// shows a progress bar on standard error; Ctrl-C pauses it, and the same
// command run again resumes from what is already in the transfer cache.
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <mutex>
#include <ostream>

#include "cli/app_runner.hpp"
#include "cli/call.hpp"
#include "cli/cli.hpp"
#include "cli/interrupt.hpp"
#include "cli/progress.hpp"

namespace zof::cli {
namespace {

constexpr std::string_view kUsage = "usage: zof receive TICKET [--dir FOLDER]\n";

// Draws the progress of one download. On a terminal the bar is redrawn in
// place; otherwise (a pipe, a log) one line at most every two seconds.
class ProgressPrinter final : public app::EventChannel {
 public:
  ProgressPrinter(std::ostream& err, bool on_terminal) : err_(err), on_terminal_(on_terminal) {}

  // Runs under mu_ from start to end, since it changes the view and writes to the stream that
  // receive_main also writes to. Messages that are not objects and events with other names are
  // accepted without drawing anything.
  bool post(const json::value& message) override {
    std::lock_guard lock(mu_);
    const auto* o = message.if_object();
    if (o == nullptr) return true;
    const json::value* tag = o->if_contains("event");
    const json::value* data = o->if_contains("data");
    const std::string_view name = tag != nullptr && tag->is_string() ? std::string_view(tag->get_string()) : "";
    const auto now = RateMeter::Clock::now();
    if (name == "Progress" && data != nullptr) {
      view_.done = data->at("done").to_number<std::uint64_t>();
      view_.total = data->at("total").to_number<std::uint64_t>();
      // The meter may ignore a sample that comes too early, so the rate is read back each time and
      // can stay the same or be empty.
      meter_.sample(view_.done, now);
      view_.rate = meter_.rate();
      draw(now, false);
    } else if (name == "Path" && data != nullptr) {
      view_.path = std::string(data->at("path").as_string());
      if (!on_terminal_) err_ << "zof: connection " << view_.path << '\n';
      // Forced, because a change of path should show at once and not wait for the redraw interval.
      draw(now, true);
    } else if (name == "Finished") {
      // The last Progress event may have stopped short of the total, so the count is raised to
      // make the final bar read 100%. With no total known yet it is left alone.
      if (view_.total > 0) view_.done = view_.total;
      draw(now, true);
      finish_line();
    }
    err_.flush();
    return true;
  }

  // Ends the bar's line before other output.
  void finish_line() {
    // Clearing drawn_ makes a second call do nothing, so Finished and receive_main can both call
    // this without leaving a blank line. The caller must hold mu_; the function does not lock, as
    // post() already has the mutex when it calls.
    if (on_terminal_ && drawn_) err_ << '\n';
    drawn_ = false;
  }

  // Public because receive_main takes it around its own messages, which would otherwise land in
  // the middle of a bar.
  std::mutex mu_;

 private:
  void draw(RateMeter::Clock::time_point now, bool force) {
    if (on_terminal_) {
      if (!force && last_draw_ && now - *last_draw_ < std::chrono::milliseconds(100)) return;
      // The carriage return goes back to the start of the line and the escape sequence erases what
      // a longer earlier bar left behind.
      err_ << '\r' << format_progress(view_) << "\x1b[K";
      drawn_ = true;
    } else {
      if (!force && last_draw_ && now - *last_draw_ < std::chrono::seconds(2)) return;
      err_ << format_progress(view_) << '\n';
    }
    // Reached only after something was drawn, so skipped events do not push the next redraw
    // further away.
    last_draw_ = now;
  }

  std::ostream& err_;
  const bool on_terminal_;
  bool drawn_ = false;
  RateMeter meter_;
  ProgressView view_;
  std::optional<RateMeter::Clock::time_point> last_draw_;
};

// The download from start to end; Ctrl-C pauses it.
Task<int> receive_main(app::AppContext& ctx, const std::string& ticket, const std::filesystem::path& save, Io io) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  Interrupts interrupts(ex);
  // Shared between this coroutine and the call's event channel: the mutex and finish_line() are
  // still needed here after the call has ended.
  auto printer = std::make_shared<ProgressPrinter>(io.err, ::isatty(STDERR_FILENO) == 1);
  json::object call;
  call["ticket"] = ticket;
  call["saveDir"] = save.string();
  call["onEvent"] = 1;
  // Ignores the value it is given and hands out the one printer, so the events reach the object
  // that is locked below.
  auto channels = [printer](const json::value&) -> Result<std::shared_ptr<app::EventChannel>> {
    return std::shared_ptr<app::EventChannel>(printer);
  };
  PendingAnswer receiving = start_call(ctx, "receive_file", call, channels);

  bool paused = false;
  // Index 1 means a signal came first. The receive call goes on in that case, and its answer is
  // still collected further down.
  auto first = co_await (receiving.ready() || interrupts.next());
  if (first.index() == 1) {
    {
      // The inner block releases the lock before the next co_await. Held across it, the lock would
      // block post() while the pause is under way.
      std::lock_guard lock(printer->mu_);
      printer->finish_line();
      io.err << "zof: pausing…\n";
    }
    PendingAnswer pausing = start_call(ctx, "pause_receive", {});
    app::Answer a = co_await pausing.get();
    // A refused pause is not an error by itself: the receive's own answer then decides the exit
    // code.
    paused = a.ok;
  }
  // Awaited after a pause too, because the download may have completed just before it. A success
  // is then reported as saved, with exit code 0, even though Ctrl-C was pressed.
  app::Answer answer = co_await receiving.get();
  std::lock_guard lock(printer->mu_);
  printer->finish_line();
  if (!answer.ok) {
    io.err << answer.message << '\n';
    // Only a pause that was accepted turns the failed answer into the exit code for "paused";
    // otherwise it is an ordinary failure.
    if (paused) {
      io.err << "Run the same command again to resume.\n";
      co_return kExitPaused;
    }
    co_return kExitFailure;
  }
  const json::object& r = answer.value.as_object();
  io.out << "Saved " << std::string_view(r.at("name").as_string()) << " in " << save.string();
  if (const json::value* cached = r.if_contains("fromCache"); cached != nullptr && cached->is_bool() &&
                                                              cached->get_bool()) {
    io.out << " (already downloaded, copied from the transfer cache)";
  }
  io.out << '\n';
  co_return kExitOk;
}

int run_receive(std::span<const std::string> args, Io io) {
  std::string ticket, dir;
  // A flag of its own, since an empty argument also counts as the ticket and a second one must
  // still be refused.
  bool have_ticket = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dir") {
      if (i + 1 >= args.size()) {
        io.err << "zof receive: --dir needs a folder\n" << kUsage;
        return kExitUsage;
      }
      // Takes the next argument whatever it looks like, even one starting with '-'. When --dir is
      // repeated, the last one counts.
      dir = args[++i];
    } else if (!args[i].empty() && args[i][0] == '-') {
      io.err << "zof receive: unknown option '" << args[i] << "'\n" << kUsage;
      return kExitUsage;
    } else if (!have_ticket) {
      ticket = args[i];
      have_ticket = true;
    } else {
      io.err << "zof receive: only one TICKET at a time\n" << kUsage;
      return kExitUsage;
    }
  }
  if (!have_ticket) {
    io.err << "zof receive: TICKET is missing\n" << kUsage;
    return kExitUsage;
  }
  std::error_code ec;
  // An empty or absent folder means the current directory. The path is made absolute so that the
  // final "Saved" line names the full location.
  std::filesystem::path save = std::filesystem::absolute(dir.empty() ? "." : dir, ec);
  if (ec) {
    io.err << "zof receive: cannot resolve the folder '" << dir << "': " << ec.message() << '\n';
    return kExitFailure;
  }

  // Declared before the context, which uses it and so must be destroyed first. receive_main holds
  // references to ticket, save and ctx, so they have to stay alive until run_on_runtime returns.
  Runtime runtime(kTransferThreads);
  app::AppContext ctx(runtime, terminal_services());
  return run_on_runtime(ctx, io.err, [&] { return receive_main(ctx, ticket, save, io); });
}

}  // namespace

Subcommand receive_subcommand() {
  return {"receive", "TICKET [--dir FOLDER]", "download what a ticket shares (Ctrl-C pauses)", run_receive};
}

Subcommand preview_subcommand() {
  return {"preview", "TICKET", "show the name, size and file count a ticket shares (JSON)", [](auto args, Io io) {
            if (args.size() != 1) {
              io.err << "usage: zof preview TICKET\n";
              return int{kExitUsage};
            }
            json::object call;
            call["ticket"] = args[0];
            return run_app_command("preview_ticket", call, io);
          }};
}

}  // namespace zof::cli
