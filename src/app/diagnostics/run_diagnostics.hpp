// get_diagnostics: a short-lived endpoint of its own (the same factory as
// transfers), its online state, its network report and its home relay, made
// into the record of diagnostics_record.hpp; the endpoint is closed again.
// Only the endpoint's creation can fail; every later step degrades (no
// online state, no report, no home relay) within its own wait.
#pragma once

#include <chrono>

#include "app/diagnostics/diagnostics_record.hpp"
#include "base/async.hpp"
#include "base/error.hpp"

namespace zof::diagnostics {

struct DiagnosticsTimings {
  std::chrono::steady_clock::duration online_wait = std::chrono::seconds(15);
  std::chrono::steady_clock::duration report_wait = std::chrono::seconds(10);
  // The home relay is looked for this many times, this far apart.
  int home_looks = 50;
  std::chrono::steady_clock::duration home_look_interval = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration close_limit = std::chrono::seconds(10);
};

// The fixed limits above. Builds with test hooks let the environment shorten
// the online and report waits (ZOF_TEST_DIAG_ONLINE_WAIT_MS,
// ZOF_TEST_DIAG_REPORT_WAIT_MS), so that tests of the no-network case need
// not wait fifteen seconds.
DiagnosticsTimings diagnostics_timings();

// The relays the record lists: the custom relays when ZOF_RELAY_URL names
// any, otherwise the built-in relay plus the default public set, as a relay
// set (each once, ordered by URL text). No probe runs.
std::vector<std::string> configured_relays();

Task<Result<DiagnosticsRecord>> run_diagnostics(DiagnosticsTimings timings = diagnostics_timings());

}  // namespace zof::diagnostics
