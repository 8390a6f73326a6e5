// The desktop start-up, in its fixed order: configuration (on an 8 MiB
// thread), the shell services (single instance, deep link, dialog,
// clipboard), the shared states, the setup step and the command handler,
// then the GTK loop until the window closes.
#include "shell/desktop.hpp"

#include <gtk/gtk.h>

#include <iostream>

#include "app/deeplink/deep_link.hpp"
#include "base/diag.hpp"
#include "shell/backdrop.hpp"
#include "shell/bridge.hpp"
#include "shell/instance_service.hpp"
#include "shell/keep_awake.hpp"
#include "shell/scheme_registration.hpp"
#include "shell/startup.hpp"
#include "shell/window.hpp"

namespace zof::shell {
namespace {

constexpr std::chrono::milliseconds kHandOverLimit{10000};

bool transfer_running(app::AppContext& ctx) {
  bool running = false;
  if (auto share = ctx.state.share.lock(); share.ok()) {
    running = !std::holds_alternative<app::ShareIdle>(**share);
  }
  if (auto download = ctx.state.download.lock(); download.ok()) {
    running = running || **download != nullptr;
  }
  return running;
}

// The setup step: run once the window exists, before the loop delivers
// anything else.
void setup(const AppConfig& config, const LaunchOptions& launch, app::AppContext& ctx, MainWindow& window) {
  // Deep-link start: register the scheme, then hand over the link the
  // process was started with (second launches arrive through the
  // single-instance handler, the same way as an opened link).
  if (auto registered = register_deep_link_scheme(config); !registered.ok()) {
    diag("deep-link registration failed: " + registered.error().to_string());
  }
  const std::vector<Url> links = app::deep_links_from_launch_args(launch.argv);
  app::handle_deep_links(links, ctx.pending_tickets, ctx.event_sink);

  if (!window.exists() || window.label() != config.window.label) {
    std::cerr << "zof: the window " << config.window.label << " is missing\n";
    std::exit(1);
  }
  apply_backdrop(window.window(), window.view());
}

}  // namespace

int run_desktop(std::span<const std::string> argv, const std::function<app::AppServices()>& services) {
  // The configuration.
  auto built = build_config_on_large_stack();
  if (!built.ok()) {
    std::cerr << built.error().to_string() << '\n';
    return 1;
  }
  const AppConfig config = std::move(built).value();
  const LaunchOptions launch = parse_launch_options(argv);

  // Shell services. Single instance first: a later launch hands its
  // arguments to the running zof and ends here.
  std::optional<InstanceServer> instance;
  if (auto name = instance_name(config, launch.automation)) {
    auto socket = instance_socket_path(*name);
    auto claimed = socket.ok() ? claim_instance(*socket, launch.argv, kHandOverLimit)
                               : Result<std::variant<InstanceServer, HandedOver>>(socket.error());
    if (!claimed.ok()) {
      diag("running without the single-instance check: " + claimed.error().to_string());
    } else if (std::holds_alternative<HandedOver>(*claimed)) {
      return 0;
    } else {
      instance.emplace(std::get<InstanceServer>(std::move(*claimed)));
    }
  }

  g_set_prgname(config.product_name.c_str());
  g_set_application_name(config.product_name.c_str());
  int gtk_argc = 1;
  std::string program = argv.empty() ? config.product_name : argv[0];
  char* gtk_argv_storage[] = {program.data(), nullptr};
  char** gtk_argv = gtk_argv_storage;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    std::cerr << kNoDisplayLine << '\n';
    return 1;
  }

  // The shared states live in the command context. Both it and the
  // runtime are deliberately never destroyed: closing the window ends the
  // process with no teardown of a running share, and a share's objects must
  // not be destroyed after the runtime they belong to has stopped.
  auto* runtime = new Runtime(0);
  auto* ctx = new app::AppContext(*runtime, services());

  MainWindow window(config, launch.automation);
  auto bridge = std::make_shared<Bridge>(window.view(), *ctx, window);
  ctx->event_sink = bridge.get();
  std::optional<InstanceService> instance_service;
  if (instance) {
    instance_service.emplace(std::move(*instance), [&](const std::vector<std::string>& args) {
      on_second_launch(args, config, *ctx, window);
    });
  }

  // The setup step and the command handler.
  setup(config, launch, *ctx, window);
  window.attach(bridge);
  new KeepAwake([ctx] { return transfer_running(*ctx); });  // lives until the process ends

  // Run.
  window.load_interface();
  window.show();
  gtk_main();

  // The window is gone. Nothing may reach it any more, and no runtime
  // thread may still be running when the objects they use go.
  ctx->event_sink = nullptr;
  bridge->detach();
  // The command layer's tasks are cancelled and awaited (briefly: a share
  // is not torn down at exit, and work on the blocking pool cannot be
  // cancelled), then the runtime stops.
  if (!ctx->shutdown_within(std::chrono::seconds(3))) diag("tasks still running at exit; ending anyway");
  runtime->shutdown();
  instance_service.reset();
  return 0;
}

}  // namespace zof::shell
