// The application's one share: Idle, Starting (with a cancel mark) or Active
// holding the ShareHandle. What a handle holds is the sharing module's; here it
// is only moved between the preparation, the slot and the teardown.
#pragma once

#include <memory>
#include <utility>
#include <variant>

namespace zof::app {

// Base of everything a running share owns (router, endpoint, store, workspace,
// tasks). The sharing module derives from it; the teardown gets it back.
class ShareResources {
 public:
  virtual ~ShareResources() = default;
};

class ShareHandle {
 public:
  ShareHandle() = default;
  explicit ShareHandle(std::unique_ptr<ShareResources> resources) : resources_(std::move(resources)) {}
  ShareHandle(ShareHandle&&) noexcept = default;
  ShareHandle& operator=(ShareHandle&&) noexcept = default;

  ShareResources* get() const { return resources_.get(); }
  std::unique_ptr<ShareResources> release() { return std::move(resources_); }
  explicit operator bool() const { return resources_ != nullptr; }

 private:
  std::unique_ptr<ShareResources> resources_;
};

struct ShareIdle {};
struct ShareStarting {
  bool cancel = false;
};
struct ShareActive {
  ShareHandle handle;
};
using ShareSlot = std::variant<ShareIdle, ShareStarting, ShareActive>;

}  // namespace zof::app
