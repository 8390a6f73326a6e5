// `zof doctor [--json]`: the network diagnostics (get_diagnostics) as
// readable lines, or the record as it is.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <ostream>

#include "cli/call.hpp"
#include "cli/cli.hpp"
#include "cli/interrupt.hpp"

namespace zof::cli {
namespace {

constexpr std::string_view kUsage = "usage: zof doctor [--json]\n";

// A value that is not a string, null included, gives an empty text instead of an exception.
std::string text_of(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : std::string(); }

// Expects the whole record: at() throws when a key is missing. Only homeRelay and latencyMs have a
// printed fallback for a value of another type.
void print_record(std::ostream& out, const json::object& r) {
  out << "Node id:         " << text_of(r.at("nodeId")) << '\n';
  out << "Relay reachable: " << (r.at("relayReachable").as_bool() ? "yes" : "no") << '\n';
  out << "NAT type:        " << text_of(r.at("natType")) << '\n';
  const json::value& home = r.at("homeRelay");
  out << "Home relay:      " << (home.is_string() ? text_of(home) : std::string("none")) << '\n';
  out << "Relays:\n";
  std::size_t width = 0;
  // The longest URL has to be known before the first row is printed, hence two passes over the
  // relays. A row's padding is width - size + 2, which cannot go below 2: with a longest URL of
  // 30, one of 24 gets 8 blanks.
  for (const auto& row : r.at("relays").as_array()) width = std::max(width, text_of(row.at("url")).size());
  for (const auto& row : r.at("relays").as_array()) {
    const std::string url = text_of(row.at("url"));
    out << "  " << url << std::string(width - url.size() + 2, ' ');
    const json::value& ms = row.at("latencyMs");
    out << (ms.is_number() ? std::to_string(ms.to_number<std::uint64_t>()) + " ms" : std::string("no answer"));
    if (row.at("preferred").as_bool()) out << "  (preferred)";
    out << '\n';
  }
}

// The diagnostic, or Ctrl-C, whichever comes first; the call still running
// then is cancelled with the context (its endpoint closes).
Task<int> doctor_main(app::AppContext& ctx, bool as_json, Io io) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  Interrupts interrupts(ex);
  // This goes to stderr so that stdout holds nothing but the report, which matters when --json
  // output is piped.
  io.err << "zof: checking the network (this takes up to half a minute)…\n";
  PendingAnswer diagnosing = start_call(ctx, "get_diagnostics", {});
  // The index tells which side finished first: 0 for the answer, 1 for a signal. ready() only
  // waits; the answer itself is taken by get() below.
  auto first = co_await (diagnosing.ready() || interrupts.next());
  if (first.index() == 1) co_return kExitInterrupted;
  app::Answer answer = co_await diagnosing.get();
  if (!answer.ok) {
    io.err << "zof doctor: " << answer.message << '\n';
    co_return kExitFailure;
  }
  if (as_json) {
    io.out << json::serialize(answer.value) << '\n';
  } else {
    print_record(io.out, answer.value.as_object());
  }
  io.out.flush();
  co_return kExitOk;
}

// Arguments are checked before the runtime is built, so a usage error costs no network work.
// Repeating --json changes nothing.
int run_doctor(std::span<const std::string> args, Io io) {
  bool as_json = false;
  for (const std::string& a : args) {
    if (a == "--json") {
      as_json = true;
    } else {
      io.err << "zof doctor: unknown argument '" << a << "'\n" << kUsage;
      return kExitUsage;
    }
  }
  // The context uses the runtime, so it is declared after it and destroyed before it.
  Runtime runtime(2);
  app::AppContext ctx(runtime, terminal_services());
  return run_on_runtime(ctx, io.err, [&] { return doctor_main(ctx, as_json, io); });
}

}  // namespace

Subcommand doctor_subcommand() {
  return {"doctor", "[--json]", "check relays, NAT type and latencies (network diagnostics)", run_doctor};
}

}  // namespace zof::cli
