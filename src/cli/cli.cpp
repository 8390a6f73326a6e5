/*
 * Picks the subcommand named by the first argument, runs it and returns its exit code. The same
 * table drives both the lookup and the help text, so a new entry appears in both. Verbose flags
 * are removed before the lookup, and they decide whether diagnostic lines appear as they come or
 * are held back until the command has failed.
 */
#include "cli/cli.hpp"

#include <algorithm>
#include <optional>
#include <ostream>

#include "cli/diag_capture.hpp"

namespace zof::cli {
namespace {

void print_help(std::ostream& out) {
  out << "zof " ZOF_VERSION " - send a file or folder straight to another computer\n\n"
         "Usage: zof <command> [arguments]\n\nCommands:\n";
  for (const Subcommand& c : subcommands()) {
    std::string head = std::string(c.name) + (c.usage.empty() ? "" : " ") + std::string(c.usage);
    out << "  " << head;
    // Pads to 48 columns so that the summaries line up: "cache [clear]" has 13 characters and gets
    // 35 spaces. A longer head is not cut and is followed by a single space.
    for (std::size_t i = head.size(); i < 48; ++i) out << ' ';
    out << ' ' << c.summary << '\n';
  }
  out << "\nOptions:\n"
         "  --help                                           show this help\n"
         "  --version                                        show the version\n"
         "  -v, --verbose                                    show diagnostic lines (\"zof: ...\") as they come;\n"
         "                                                   without it a failing command shows its last ten\n"
         "\nsend: --full puts the relay and direct addresses in the ticket (a short ticket names\n"
         "the sender alone); --downloads N ends the share after N completed downloads (1 to 99,\n"
         "default 1); --expires SECONDS ends it after that long without activity (0: never).\n"
         "receive: --dir FOLDER saves there (default: the current folder).\n"
         "doctor: --json prints the diagnostics record as it is.\n"
         "\nExit codes:\n"
         "  0    success\n"
         "  1    the command failed (the reason is printed on standard error)\n"
         "  2    wrong arguments\n"
         "  3    download paused; running the same receive again resumes it\n"
         "  130  interrupted\n";
}

}  // namespace

const std::vector<Subcommand>& subcommands() {
  // Built once, on the first call, so the returned reference stays valid. The order here is the
  // order in the help.
  static const std::vector<Subcommand> table = {
      send_subcommand(),
      receive_subcommand(),
      preview_subcommand(),
      inspect_subcommand(),
      qr_subcommand(),
      doctor_subcommand(),
      cache_subcommand(),
  };
  return table;
}

static bool is_verbose_flag(const std::string& a) { return a == "-v" || a == "--verbose"; }

int run(std::span<const std::string> all, Io io) {
  std::vector<std::string> kept(all.begin(), all.end());
  // The flag is accepted anywhere after the program's name, so subcommands never see it. The check
  // for empty input is needed because begin() + 1 must not go past the end.
  if (!kept.empty()) kept.erase(std::remove_if(kept.begin() + 1, kept.end(), is_verbose_flag), kept.end());
  const bool verbose = kept.size() != all.size();
  std::span<const std::string> argv(kept);
  if (argv.size() < 2) {
    print_help(io.err);
    return kExitUsage;
  }
  const std::string& first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    print_help(io.out);
    return kExitOk;
  }
  if (first == "--version" || first == "-V") {
    io.out << ZOF_VERSION << '\n';
    return kExitOk;
  }
  for (const Subcommand& c : subcommands()) {
    if (c.name != first) continue;
    if (verbose) return c.run(argv.subspan(2), io);
    // Diagnostic lines around a progress bar mostly say that an optional
    // way (a relay, say) did not work; shown only when the command fails.
    DiagCapture capture;
    const int code = c.run(argv.subspan(2), io);
    // Other codes, such as wrong arguments or a paused download, leave the captured lines unshown.
    if (code == kExitFailure) {
      for (const std::string& line : capture.lines()) io.err << line << '\n';
    }
    return code;
  }
  io.err << "zof: unknown command '" << first << "' (see zof --help)\n";
  return kExitUsage;
}

}  // namespace zof::cli
