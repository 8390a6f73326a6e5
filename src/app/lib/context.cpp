/*
 * Provides the default services and the end of the context's life. Apart from the system launcher,
 * the defaults answer their requests with an error, so commands still get a reply. Shutdown
 * cancels the task group first and then waits; the destructor does this before any member is
 * destroyed, while tasks can still use the state.
 */
#include "app/lib/context.hpp"

namespace zof::app {
namespace {

class UnavailableShares final : public ShareService {
 public:
  Task<Result<PreparedShare>> prepare(ShareRequest, EventSender) override {
    co_return Error("sharing is not available in this build");
  }
  // Nothing to release, as prepare never hands out a share.
  Task<void> teardown(ShareHandle) override { co_return; }
};

class UnavailablePreviews final : public PreviewService {
 public:
  Task<Result<PreviewSummary>> preview(std::string, std::filesystem::path) override {
    co_return Error("previews are not available in this build");
  }
};

class UnavailableDownloads final : public DownloadEngine {
 public:
  Task<Result<DownloadOutcome>> run(DownloadRequest) override {
    co_return Error("downloads are not available in this build");
  }
};

class UnavailableDiagnostics final : public DiagnosticsService {
 public:
  Task<Result<json::object>> run() override { co_return Error("diagnostics are not available in this build"); }
};

}  // namespace

AppServices default_app_services() {
  return AppServices{std::make_shared<UnavailableShares>(), std::make_shared<UnavailablePreviews>(),
                     std::make_shared<UnavailableDownloads>(), std::make_shared<UnavailableDiagnostics>(),
                     make_system_launcher()};
}

AppContext::AppContext(Runtime& rt, AppServices svc) : runtime(rt), services(std::move(svc)) {}

AppContext::~AppContext() { shutdown(); }

bool AppContext::shutdown_within(std::chrono::steady_clock::duration limit) {
  tasks.cancel();
  // True here means that nothing will run any more, not that the tasks have finished; waiting for
  // them would only use up the limit.
  if (runtime.context().stopped()) return true;
  return tasks.wait_for(limit).has_value();
}

void AppContext::shutdown() {
  tasks.cancel();
  // A runtime that was already stopped runs nothing more: its tasks end
  // with it, when its context is destroyed.
  if (!runtime.context().stopped()) (void)tasks.wait();
}

}  // namespace zof::app
