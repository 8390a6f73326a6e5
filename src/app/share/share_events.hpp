// What a running share's protocol handlers share: the sending end of the
// share's event queue, and the endpoints whose blob connections the share has
// served (only those may count a delivery).
#pragma once

#include <mutex>
#include <optional>
#include <set>

#include "app/transfer/event.hpp"
#include "net/types.hpp"

namespace zof::share {

// The handlers post through this holder instead of keeping copies of the
// sender, so that the teardown can let go of the sender even when a handler
// it could not stop is still running: the queue then closes and the share's
// watchdog ends, and nothing is posted for a share that is gone.
class ShareEvents {
 public:
  explicit ShareEvents(app::EventSender sender) : sender_(std::move(sender)) {}

  // False when closed or when the queue's receiving end is gone.
  bool post(app::TransferEvent event) const {
    std::lock_guard lock(mu_);
    return sender_ && sender_.push(std::move(event));
  }
  // A copy for a task that ends by itself (a path watcher); none once closed.
  std::optional<app::EventSender> sender() const {
    std::lock_guard lock(mu_);
    if (!sender_) return std::nullopt;
    return sender_;
  }
  void close() {
    std::lock_guard lock(mu_);
    sender_.reset();
  }

 private:
  mutable std::mutex mu_;
  app::EventSender sender_;
};

// The endpoint ids whose blob-transfer connections this share has served.
class ServedPeers {
 public:
  void add(const net::EndpointId& id) {
    std::lock_guard lock(mu_);
    ids_.insert(id);
  }
  bool contains(const net::EndpointId& id) const {
    std::lock_guard lock(mu_);
    return ids_.count(id) != 0;
  }

 private:
  mutable std::mutex mu_;
  std::set<net::EndpointId> ids_;
};

}  // namespace zof::share
