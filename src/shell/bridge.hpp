// The native side of the script bridge (the page side is ui/src/bridge.ts).
// The page posts JSON messages; commands go to the command surface, the
// shell facilities to the window. Answers, channel events and application
// events go back as arguments of fixed page functions
// (window.__zofBridge.resolve / event / emit), never as script text, and
// always through the main-thread queue, so each channel's events and the
// answer that follows them reach the page in the order they were made.
// Everything here runs on the main thread except PageChannel::post.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/deeplink/deep_link.hpp"
#include "app/lib/args.hpp"
#include "app/lib/context.hpp"
#include "shell/bridge_message.hpp"

namespace zof::shell {

// What the bridge asks of the window.
class WindowActions {
 public:
  virtual ~WindowActions() = default;
  // Answers a path, nothing when the user cancels, or an error.
  virtual void choose_path(DialogMode mode, std::function<void(Result<std::optional<std::string>>)> done) = 0;
  virtual Status write_clipboard(std::string_view text) = 0;
  virtual std::optional<std::string> downloads_dir() = 0;
  // From now on every close is refused and announced to the page.
  virtual void refuse_closes() = 0;
  virtual void destroy() = 0;
};

// Calls the page's bridge functions on one web view.
class Page {
 public:
  explicit Page(WebKitWebView* view) : view_(view) {}
  void resolve(std::int64_t id, bool ok, const std::string& payload_json);
  void event(std::int64_t channel, const std::string& message_json);
  void emit(std::string_view name, const std::string& payload_json);
  void detach() { view_ = nullptr; }

 private:
  void call(const char* body, GVariant* args);
  WebKitWebView* view_;
};

class Bridge final : public std::enable_shared_from_this<Bridge>, public app::AppEventSink {
 public:
  Bridge(WebKitWebView* view, app::AppContext& ctx, WindowActions& window);
  ~Bridge() override;

  // One message from the page; the caller has checked that the view shows
  // the built-in page.
  void handle_message(std::string_view text);

  // Application events ("zof-open-url") and shell events ("drop", ...).
  bool emit(std::string_view event, const json::value& payload) override;

  // The window is going: nothing reaches the page any more, and channels
  // report the other side gone.
  void detach();

  Page& page() { return page_; }
  bool attached() const;

 private:
  void invoke(InvokeRequest req);
  void answer(std::int64_t id, bool ok, std::string payload_json);
  app::EventChannelFactory channels();

  Page page_;
  app::AppContext& ctx_;
  WindowActions* window_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace zof::shell
