// Drag and drop on the web view, announced to the page with the real paths.
// WebKitGTK's DOM drop event carries none, so the paths come from GTK's
// drag-data-received on the view, which runs before WebKit's own handler.
// GTK sends drag-leave just before every drop; that leave is held back until
// the main loop is idle and dropped when a drop follows, so the page sees
// over… then either leave or drop.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

#include "base/json.hpp"

namespace zof::shell {

// "drag-over" (null), "drag-leave" (null) or "drop" ({"paths": [...]}).
using DropAnnouncer = std::function<void(std::string_view event, json::value payload)>;

class DragDrop {
 public:
  DragDrop(WebKitWebView* view, DropAnnouncer announce);
  ~DragDrop();
  DragDrop(const DragDrop&) = delete;
  DragDrop& operator=(const DragDrop&) = delete;

 private:
  static gboolean on_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static gboolean on_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer self);
  static gboolean deliver_leave(gpointer self);
  void announce_drop();
  // Cancels a pending leave and starts afresh for a new drag.
  void follow(GdkDragContext* context);

  WebKitWebView* view_;
  DropAnnouncer announce_;
  GdkDragContext* context_ = nullptr;  // the drag being watched (not owned)
  bool over_ = false;
  bool dropped_ = false;
  bool have_paths_ = false;
  json::array paths_;
  guint leave_source_ = 0;
  gulong handlers_[4] = {};
};

}  // namespace zof::shell
