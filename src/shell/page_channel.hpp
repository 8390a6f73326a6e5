// An `onEvent` channel of the page: what a command posts (on any thread) is
// serialised there and queued for the main thread, which hands it to the
// page's channel handler, in the order posted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "app/transfer/event_channel.hpp"

namespace zof::shell {

class Bridge;

class PageChannel final : public app::EventChannel {
 public:
  PageChannel(std::weak_ptr<Bridge> bridge, std::shared_ptr<std::atomic<bool>> alive, std::int64_t number)
      : bridge_(std::move(bridge)), alive_(std::move(alive)), number_(number) {}

  bool post(const json::value& message) override;

 private:
  std::weak_ptr<Bridge> bridge_;  // touched on the main thread only
  std::shared_ptr<std::atomic<bool>> alive_;
  std::int64_t number_;
};

}  // namespace zof::shell
