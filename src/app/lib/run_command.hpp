// Calling a command and waiting for its answer, for front ends without an
// event loop of their own (the terminal) and for tests. Not for use on a
// runtime thread.
#pragma once

#include <iosfwd>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/lib/dispatch.hpp"

namespace zof::app {

Answer run_command(AppContext& ctx, std::string_view command, const json::object& args,
                   EventChannelFactory channels = {});

// An event channel that writes each message as one JSON line.
class PrintingChannel final : public EventChannel {
 public:
  explicit PrintingChannel(std::ostream& out) : out_(out) {}
  bool post(const json::value& message) override;

 private:
  std::mutex mu_;
  std::ostream& out_;
};

// A factory that gives every call its own PrintingChannel on out.
EventChannelFactory printing_channels(std::ostream& out);

}  // namespace zof::app
