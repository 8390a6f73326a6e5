/*
 * Collects diagnostic lines through a process-wide sink that points at this object, dropping the
 * oldest when full; a mutex guards the lines, and destruction detaches the sink.
 */
#include "cli/diag_capture.hpp"

#include "base/diag.hpp"

namespace zof::cli {

DiagCapture::DiagCapture() {
  set_diag_sink([this](std::string_view text) {
    std::lock_guard lock(mu_);
    if (lines_.size() == kKept) lines_.pop_front();
    lines_.push_back("zof: " + std::string(text));
  });
}

DiagCapture::~DiagCapture() { set_diag_sink({}); }

std::vector<std::string> DiagCapture::lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace zof::cli
