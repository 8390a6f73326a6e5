/*
 * Answers the window's delete-event: FALSE lets the close go on, while TRUE, returned after
 * announce_ has run, stops GTK's default handler from destroying the window.
 */
#include "shell/close_request.hpp"

namespace zof::shell {

CloseRequest::CloseRequest(GtkWindow* window, std::function<void()> announce)
    : window_(window), announce_(std::move(announce)) {
  // The handler keeps this raw pointer, so the object must not move.
  handler_ = g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
}

CloseRequest::~CloseRequest() {
  if (handler_ != 0 && GTK_IS_WINDOW(window_)) g_signal_handler_disconnect(window_, handler_);
}

gboolean CloseRequest::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<CloseRequest*>(data);
  if (!self->refuse_) return FALSE;  // GTK destroys the window
  self->announce_();
  return TRUE;
}

}  // namespace zof::shell
