// The one window `main`: a GTK window holding the web view that shows the
// built-in interface. It serves the interface's scheme, refuses every other
// origin, takes the page's bridge messages, and offers the bridge the shell
// facilities (choosers, clipboard, Downloads folder, close, destroy).
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>

#include "shell/app_config.hpp"
#include "shell/bridge.hpp"
#include "shell/close_request.hpp"
#include "shell/drag_drop.hpp"

namespace zof::shell {

class MainWindow final : public WindowActions {
 public:
  MainWindow(const AppConfig& config, bool automation);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  const std::string& label() const { return label_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  WebKitWebContext* context() const { return context_; }
  bool exists() const { return window_ != nullptr; }

  // Bridge messages, drops and close requests go to `bridge` from now on.
  void attach(std::shared_ptr<Bridge> bridge);
  void load_interface();
  void show();
  void focus();

  // WindowActions
  void choose_path(DialogMode mode, std::function<void(Result<std::optional<std::string>>)> done) override;
  Status write_clipboard(std::string_view text) override;
  std::optional<std::string> downloads_dir() override;
  void refuse_closes() override;
  void destroy() override;

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

  std::string label_;
  std::string start_page_;
  WebKitWebContext* context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<Bridge> bridge_;
  std::unique_ptr<DragDrop> drag_drop_;
  std::unique_ptr<CloseRequest> close_request_;
};

}  // namespace zof::shell
