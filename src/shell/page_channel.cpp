/*
 * Posts to the page through run_on_main(); false means the alive flag was down, true only that the
 * message was queued.
 */
#include "shell/page_channel.hpp"

#include "shell/bridge.hpp"
#include "shell/main_context.hpp"

namespace zof::shell {

bool PageChannel::post(const json::value& message) {
  if (!alive_->load()) return false;
  run_on_main([bridge = bridge_, number = number_, text = json::serialize(message)] {
    if (auto b = bridge.lock()) b->page().event(number, text);
  });
  return true;
}

}  // namespace zof::shell
