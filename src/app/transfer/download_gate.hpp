// The one-permit gate held by a running receive_file for its whole run and by
// clear_cache while it clears. It is only ever tried: a busy gate is an
// immediate refusal, never a wait.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace zof::app {

class DownloadGate {
 public:
  class Permit {
   public:
    Permit(Permit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (gate_ != nullptr) gate_->taken_.store(false);
    }

   private:
    friend class DownloadGate;
    explicit Permit(DownloadGate* gate) : gate_(gate) {}
    DownloadGate* gate_;
  };

  std::optional<Permit> try_take() {
    bool expected = false;
    if (!taken_.compare_exchange_strong(expected, true)) return std::nullopt;
    return Permit(this);
  }
  bool is_taken() const { return taken_.load(); }

 private:
  std::atomic<bool> taken_{false};
};

}  // namespace zof::app
