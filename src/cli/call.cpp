#include "cli/call.hpp"

#include <chrono>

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

std::future<app::Answer> start_call(app::AppContext& ctx, std::string_view command, const json::object& args,
                                    app::EventChannelFactory channels) {
  auto promise = std::make_shared<std::promise<app::Answer>>();
  auto answer = promise->get_future();
  app::dispatch(ctx, command, args, std::move(channels),
                [promise](app::Answer a) { promise->set_value(std::move(a)); });
  return answer;
}

bool is_ready(const std::future<app::Answer>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace zof::cli
