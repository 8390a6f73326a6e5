// The DiagnosticsService behind get_diagnostics (app/lib/context.hpp): the
// window's diagnostics dialog, `zof doctor` and the tests call the same command.
#pragma once

#include <memory>

#include "app/diagnostics/run_diagnostics.hpp"
#include "app/lib/context.hpp"

namespace zof::diagnostics {

std::shared_ptr<app::DiagnosticsService> make_diagnostics_service(DiagnosticsTimings timings = diagnostics_timings());

}  // namespace zof::diagnostics
