/*
 * Turns the callback style of dispatch() into a blocking call, and supplies event channels that
 * print their messages to a stream.
 */
#include "app/lib/run_command.hpp"

#include <future>
#include <ostream>

namespace zof::app {

Answer run_command(AppContext& ctx, std::string_view command, const json::object& args,
                   EventChannelFactory channels) {
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = promise->get_future();
  dispatch(ctx, command, args, std::move(channels), [promise](Answer a) { promise->set_value(std::move(a)); });
  // Blocks until the responder fires, however long the command takes.
  return answer.get();
}

bool PrintingChannel::post(const json::value& message) {
  std::lock_guard l(mu_);
  out_ << json::serialize(message) << '\n';
  out_.flush();
  // False once the stream has failed, which tells the poster that the message was not written.
  return static_cast<bool>(out_);
}

EventChannelFactory printing_channels(std::ostream& out) {
  // Holds only a reference, so the stream must outlive the factory and its channels.
  return [&out](const json::value&) -> Result<std::shared_ptr<EventChannel>> {
    return std::shared_ptr<EventChannel>(std::make_shared<PrintingChannel>(out));
  };
}

}  // namespace zof::app
