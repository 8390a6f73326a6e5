// The window's close request. Until the page subscribes, a close goes ahead;
// afterwards every close is refused and announced to the page, which asks
// the user when a transfer runs and destroys the window itself.
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace zof::shell {

class CloseRequest {
 public:
  CloseRequest(GtkWindow* window, std::function<void()> announce);
  ~CloseRequest();
  CloseRequest(const CloseRequest&) = delete;
  CloseRequest& operator=(const CloseRequest&) = delete;

  void refuse_from_now_on() { refuse_ = true; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);

  GtkWindow* window_;
  std::function<void()> announce_;
  bool refuse_ = false;
  gulong handler_ = 0;
};

}  // namespace zof::shell
