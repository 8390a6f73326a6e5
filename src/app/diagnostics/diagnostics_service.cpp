/*
 * Adapts run_diagnostics to the DiagnosticsService interface: the service keeps only its timings,
 * and each run builds a new record and converts it to JSON.
 */
#include "app/diagnostics/diagnostics_service.hpp"

namespace zof::diagnostics {
namespace {

class NetworkDiagnostics final : public app::DiagnosticsService {
 public:
  explicit NetworkDiagnostics(DiagnosticsTimings timings) : timings_(timings) {}

  Task<Result<json::object>> run() override {
    auto running = run_diagnostics(timings_);
    // An error leaves here as the command's result; to_json sees only a finished record.
    ZOF_CO_TRY(DiagnosticsRecord record, co_await std::move(running));
    co_return to_json(record);
  }

 private:
  DiagnosticsTimings timings_;
};

}  // namespace

std::shared_ptr<app::DiagnosticsService> make_diagnostics_service(DiagnosticsTimings timings) {
  return std::make_shared<NetworkDiagnostics>(timings);
}

}  // namespace zof::diagnostics
