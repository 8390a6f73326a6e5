/*
 * Turns launch arguments and the environment into decisions about flags, the instance name and a
 * later launch. parse_launch_options removes the shell's flags, which moves a link behind them to
 * index 1, the one place on_second_launch looks.
 */
#include "shell/startup.hpp"

#include <cstdlib>

#include "app/deeplink/deep_link.hpp"
#include "base/url.hpp"
#include "shell/automation.hpp"
#include "shell/window.hpp"

namespace zof::shell {

LaunchOptions parse_launch_options(std::span<const std::string> argv) {
  LaunchOptions out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (i > 0 && a == kAutomationFlag) {
      out.automation = true;
      continue;
    }
    if (i > 0 && (a == "-v" || a == "--verbose")) continue;  // lines always show in the window's case
    out.argv.push_back(a);
  }
  return out;
}

std::optional<std::string> instance_name(const AppConfig& config, bool automation) {
  const char* suffix = std::getenv("ZOF_INSTANCE");
  if (suffix == nullptr || *suffix == '\0') {
    if (automation) return std::nullopt;
    return config.identifier;
  }
  std::string s(suffix);
  // An unusable suffix yields no name at all, not the plain identifier, so a mistyped one can't
  // join the user's usual instance.
  if (s.size() > 40) return std::nullopt;
  for (char c : s) {
    const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!fine) return std::nullopt;
  }
  return config.identifier + "-" + s;
}

void on_second_launch(const std::vector<std::string>& argv, const AppConfig& config, app::AppContext& ctx,
                      MainWindow& window) {
  if (argv.size() >= 2) {
    auto url = Url::parse(argv[1]);
    if (url.ok()) {
      for (const std::string& scheme : config.deep_link_schemes) {
        if (url->scheme() != scheme) continue;
        // url is moved from here, so the loop must end after the first matching scheme.
        const Url links[] = {std::move(url).value()};
        app::handle_deep_links(links, ctx.pending_tickets, ctx.event_sink);
        break;
      }
    }
  }
  window.focus();
}

}  // namespace zof::shell
