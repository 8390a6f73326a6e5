// `zof send PATH [--full] [--downloads N] [--expires SECONDS]`: shares one
// file or folder until it has been downloaded N times, its quiet lifetime
// ends, or Ctrl-C stops it.
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <mutex>
#include <ostream>

#include "app/peer/endpoint_factory.hpp"
#include "app/ticket/qr_writer.hpp"
#include "app/ticket/share_link.hpp"
#include "cli/call.hpp"
#include "cli/cli.hpp"
#include "base/with_timeout.hpp"
#include "cli/interrupt.hpp"

namespace zof::cli {
namespace {

constexpr std::string_view kUsage = "usage: zof send PATH [--full] [--downloads N] [--expires SECONDS]\n";
// Used twice: as the limit for the relay question itself and, with a margin, for the wait on its
// result.
constexpr std::chrono::milliseconds kRelayAnswerLimit{8000};
constexpr std::string_view kLocalOnlyLine =
    "No relay answered, so this short code works only on this local network; zof send --full makes a code "
    "that works across networks.";

struct SendOptions {
  std::string path;
  bool full = false;
  std::uint64_t downloads = 1;
  std::uint64_t expires = 0;
};

// Accepts plain digits only, with no sign or blanks. Nineteen digits are at most
// 9,999,999,999,999,999,999, which fits in 64 bits, so the sum cannot overflow. out is written
// only on success.
bool parse_number(const std::string& text, std::uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// Fails with the usage problem.
Result<SendOptions> parse_send(std::span<const std::string> args) {
  SendOptions o;
  bool have_path = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--full") {
      o.full = true;
    } else if (a == "--downloads" || a == "--expires") {
      if (i + 1 >= args.size()) return Error(a + " needs a number");
      // The index moves on to the number here, while a still refers to the option; the error text
      // below relies on both.
      if (!parse_number(args[++i], a == "--downloads" ? o.downloads : o.expires)) {
        return Error(a + " needs a number, not '" + args[i] + "'");
      }
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return Error("unknown option '" + a + "'");
    } else if (!have_path) {
      o.path = a;
      have_path = true;
    } else {
      return Error("only one PATH can be shared");
    }
  }
  if (!have_path) return Error("PATH is missing");
  // Checked after the loop, so it covers the final value when the option is repeated. --expires
  // has no such range, and 0 leaves the time limit out of the printed text.
  if (o.downloads < 1 || o.downloads > 99) return Error("--downloads must be between 1 and 99");
  return o;
}

// Picks the largest unit that divides evenly: 7200 gives "2 hours", 5400 gives "90 minutes" and 90
// gives "90 seconds". One hour is handled before the general case, which would print "1 hours".
// Zero is left to the caller, who prints no lifetime for it.
std::string lifetime_text(std::uint64_t seconds) {
  if (seconds == 900) return "15 minutes";
  if (seconds == 3600) return "1 hour";
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + " hours";
  if (seconds % 60 == 0) return std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// The events of the running share, one line each. Its destruction (when the
// share's watchdog lets go of it, the share being over) or an Expired event
// ends the wait for the share.
struct ShareWatch {
  // Guards the output stream, which the event printer and send_main both write to.
  std::mutex mu;
  std::ostream* out = nullptr;
  QueueSender<bool> ended;
};

class SendEventPrinter final : public app::EventChannel {
 public:
  explicit SendEventPrinter(std::shared_ptr<ShareWatch> watch) : watch_(std::move(watch)) {}
  // The pushed value carries no meaning; send_main only waits for something to arrive. After an
  // Expired event a second entry is therefore harmless.
  ~SendEventPrinter() override { watch_->ended.push(true); }

  // Holds the lock for the whole event, so that one of several lines, such as a new code with its
  // link, is not split by output from send_main.
  bool post(const json::value& message) override {
    std::lock_guard lock(watch_->mu);
    std::ostream& out = *watch_->out;
    const auto* o = message.if_object();
    if (o == nullptr) return true;
    const json::value* tag = o->if_contains("event");
    const json::value* data = o->if_contains("data");
    std::string_view name = tag != nullptr && tag->is_string() ? std::string_view(tag->get_string()) : "";
    if (name == "Sending") {
      const auto n = data->at("receivers").to_number<std::uint64_t>();
      out << (n == 0 ? std::string("Waiting for a receiver.") : "Sending to " + std::to_string(n) + " receiver" +
                                                                    (n == 1 ? "." : "s."))
          << '\n';
    } else if (name == "Path") {
      out << "Connection: " << std::string_view(data->at("path").as_string()) << '\n';
    } else if (name == "Delivered") {
      out << "Delivered." << '\n';
    } else if (name == "TicketUpdated") {
      // The code changes while the share runs, so the link is built again from the new ticket; the
      // one printed at the start belongs to the old code.
      const std::string ticket(data->at("ticket").as_string());
      out << "The network changed, so this is a new code. Copy and send it again:\n" << ticket << '\n'
          << "Share link: " << ticket::share_link(ticket) << '\n';
    } else if (name == "Expired") {
      out << "The share's time ran out." << '\n';
      watch_->ended.push(true);
    } else {
      // An event with no wording of its own is shown as raw JSON instead of being dropped.
      out << json::serialize(message) << '\n';
    }
    out.flush();
    // False once the stream has failed, for example when the reader of a pipe has gone.
    return static_cast<bool>(out);
  }

 private:
  std::shared_ptr<ShareWatch> watch_;
};

// The caller holds the watch's mutex, as events may already be arriving while this long text is
// written.
void print_share(std::ostream& out, const json::object& result, const SendOptions& o) {
  const std::string ticket(result.at("ticket").as_string());
  const std::string link = ticket::share_link(ticket);
  out << "Share this code with one person you trust:\n" << ticket << "\n\n";
  out << "Share link: " << link << '\n';
  // The QR code holds the link, not the bare ticket. If encoding fails the reason is printed in
  // its place and sharing goes on, since code and link are already on the screen.
  if (auto qr = ticket::encode_qr(link); qr.ok()) {
    out << ticket::render_qr_for_terminal(*qr);
  } else {
    out << "(no QR code: " << qr.error().to_string() << ")\n";
  }
  out << "Match code: " << std::string_view(result.at("fingerprint").as_string()) << '\n';
  // The port is optional in the answer; without a number the whole hint is left out.
  if (const json::value* port = result.if_contains("port"); port != nullptr && port->is_number()) {
    out << "Listening on UDP port " << port->to_number<std::uint64_t>()
        << ". If the other side shows Relayed, forwarding this port on your router can make it Direct.\n";
  }
  out << (o.downloads == 1 ? std::string("Stops after the first download")
                           : "Stops after " + std::to_string(o.downloads) + " downloads");
  if (o.expires != 0) out << " or " << lifetime_text(o.expires) << " without activity";
  out << ". Press Ctrl-C to stop sharing.\n";
  out << "Anyone with this code can download this " << (std::filesystem::is_directory(o.path) ? "folder" : "file")
      << ".\n";
  out.flush();
}

// The share from start to end: preparing (Ctrl-C cancels it), then running
// until it ends by itself or Ctrl-C stops it.
Task<int> send_main(app::AppContext& ctx, const SendOptions& o, const std::filesystem::path& path, Io io) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  Interrupts interrupts(ex);
  auto watch = std::make_shared<ShareWatch>();
  watch->out = &io.out;
  // The sending end moves into the watch, where the printer can reach it, and the receiving end
  // stays here for the wait at the end.
  auto [ended_tx, ended_rx] = make_queue<bool>();
  watch->ended = std::move(ended_tx);

  json::object call;
  call["path"] = path.string();
  call["ticketType"] = o.full ? "full" : "id";
  call["maxDownloads"] = o.downloads;
  call["expiresSecs"] = o.expires;
  call["onEvent"] = 1;
  // Creates the printer here and keeps no pointer to it. Its destructor signals the end of the
  // share, so a copy held by send_main would keep that signal from coming. The watch is shared
  // instead and outlives the printer.
  auto channels = [watch](const json::value&) -> Result<std::shared_ptr<app::EventChannel>> {
    return std::shared_ptr<app::EventChannel>(std::make_shared<SendEventPrinter>(watch));
  };
  io.err << "zof: preparing " << path.string() << "…\n";
  PendingAnswer sending = start_call(ctx, "send_file", call, channels);
  // A short code is found through the relays (or on the local network);
  // whether any relay answers is asked meanwhile, to say so when none does.
  auto [reach_tx, reach_rx] = make_queue<bool>();
  // Started before the preparation is awaited, so both run side by side and the relay question
  // adds little or no delay. A full code does not need it.
  if (!o.full) {
    asio::co_spawn(
        ex,
        [](QueueSender<bool> out) -> Task<void> {
          auto asking = peer::any_relay_answers(kRelayAnswerLimit);
          out.push(co_await std::move(asking));
        }(std::move(reach_tx)),
        asio::detached);
  }

  // Captures by reference, which holds because each use is awaited inside send_main. The lock is
  // taken only after the answer has arrived, so events can still be printed in the meantime.
  auto stop = [&ctx, watch, &io]() -> Task<void> {
    PendingAnswer stopping = start_call(ctx, "stop_sharing", {});
    app::Answer a = co_await stopping.get();
    std::lock_guard lock(watch->mu);
    io.out << (a.ok ? std::string(a.value.as_string()) : a.message) << '\n';
  };

  // Preparing: Ctrl-C marks the preparation cancelled; its answer follows.
  auto preparing = co_await (sending.ready() || interrupts.next());
  const bool interrupted = preparing.index() == 1;
  if (interrupted) co_await stop();
  // Needed after an interrupt as well: only this answer tells whether the preparation was
  // cancelled or had already become a share.
  app::Answer answer = co_await sending.get();
  if (!answer.ok) {
    io.err << "zof send: " << answer.message << '\n';
    co_return interrupted ? kExitInterrupted : kExitFailure;
  }
  {
    std::lock_guard lock(watch->mu);
    print_share(io.out, answer.value.as_object(), o);
  }
  if (!o.full && !interrupted) {
    // Waits up to 8 + 6 = 14 seconds from here. The relay question began earlier, so its result is
    // often there already.
    auto asked = with_timeout(reach_rx.next(), kRelayAnswerLimit + std::chrono::seconds(6));
    std::optional<std::optional<bool>> reachable = co_await std::move(asked);
    // The warning needs a definite false. A timeout leaves the outer optional empty, and an empty
    // inner one means no result either; both pass silently.
    if (reachable && *reachable && !**reachable) {
      std::lock_guard lock(watch->mu);
      io.out << kLocalOnlyLine << '\n' << std::flush;
    }
  }
  // Gets here only when the preparation succeeded in spite of the first stop. The share now
  // exists, so it is stopped a second time.
  if (interrupted) {
    co_await stop();
    co_return kExitInterrupted;
  }

  // Running: until the share ends by itself or Ctrl-C stops it.
  auto running = co_await (ended_rx.wait_ready() || interrupts.next());
  if (running.index() == 1) {
    co_await stop();
    co_return kExitInterrupted;
  }
  // Taken for the closing line too, as a last event may still be printing.
  std::lock_guard lock(watch->mu);
  io.out << "Sharing ended." << '\n';
  co_return kExitOk;
}

int run_send(std::span<const std::string> args, Io io) {
  auto options = parse_send(args);
  if (!options.ok()) {
    io.err << "zof send: " << options.error().message() << '\n' << kUsage;
    return kExitUsage;
  }
  const SendOptions& o = *options;
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(o.path, ec);
  // When the path cannot be made absolute, send_file gets it as typed.
  if (ec) path = o.path;

  Runtime runtime(kTransferThreads);
  app::AppContext ctx(runtime, terminal_services());
  // send_main keeps references to o, path and ctx, so options and path must live until this
  // returns.
  return run_on_runtime(ctx, io.err, [&] { return send_main(ctx, o, path, io); });
}

}  // namespace

Subcommand send_subcommand() {
  return {"send", "PATH [--full] [--downloads N] [--expires S]",
          "share a file or folder until it is downloaded (Ctrl-C stops)", run_send};
}

}  // namespace zof::cli
