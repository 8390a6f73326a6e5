/*
 * Turns GTK's drag signals on the web view into the page's drag-over, drag-leave and drop events.
 * Motion and drop go through follow(), which cancels a held-back leave and resets the state when
 * the drag context changes. The paths and the drop may arrive in either order, so have_paths_ and
 * dropped_ each record one half and the later one calls announce_drop(). The handlers share this
 * state without a lock, from the GTK main loop.
 */
#include "shell/drag_drop.hpp"

#include "base/diag.hpp"
#include "shell/drop_paths.hpp"

namespace zof::shell {

DragDrop::DragDrop(WebKitWebView* view, DropAnnouncer announce) : view_(view), announce_(std::move(announce)) {
  handlers_[0] = g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), this);
  handlers_[1] = g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), this);
  handlers_[2] = g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
  handlers_[3] = g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), this);
}

DragDrop::~DragDrop() {
  // The idle source and the signal handlers hold a raw `this`, so they must be gone before the
  // members are.
  if (leave_source_ != 0) g_source_remove(leave_source_);
  for (gulong h : handlers_) {
    if (h != 0 && GTK_IS_WIDGET(view_)) g_signal_handler_disconnect(view_, h);
  }
}

// Each handler only watches and returns FALSE, so WebKit's own handling
// (the DOM events, the page's refusal to navigate) goes on as usual.
void DragDrop::follow(GdkDragContext* context) {
  if (leave_source_ != 0) {
    // Left and came back (or dropped) before the loop was idle: still over.
    g_source_remove(leave_source_);
    leave_source_ = 0;
  }
  // Contexts are compared by address; further motion of the same drag keeps the paths already
  // received.
  if (context != context_) {
    context_ = context;
    dropped_ = false;
    have_paths_ = false;
    paths_.clear();
  }
}

gboolean DragDrop::on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
  auto* self = static_cast<DragDrop*>(data);
  self->follow(context);
  // Motion fires repeatedly; over_ lets just the first one reach the page, until a leave or a drop
  // clears it.
  if (!self->over_) {
    self->over_ = true;
    self->announce_("drag-over", nullptr);
  }
  return FALSE;
}

void DragDrop::on_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<DragDrop*>(data);
  // After a drop over_ is already false, so a leave arriving then is not announced; a leave
  // already pending is not queued twice.
  if (!self->over_ || self->leave_source_ != 0) return;
  self->leave_source_ = g_idle_add(deliver_leave, self);
}

gboolean DragDrop::deliver_leave(gpointer data) {
  auto* self = static_cast<DragDrop*>(data);
  // The source ends with this call, so its id is cleared to keep follow() and the destructor from
  // removing it again.
  self->leave_source_ = 0;
  self->over_ = false;
  self->context_ = nullptr;
  self->announce_("drag-leave", nullptr);
  return G_SOURCE_REMOVE;
}

gboolean DragDrop::on_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
  auto* self = static_cast<DragDrop*>(data);
  self->follow(context);
  self->over_ = false;
  self->dropped_ = true;
  // WebKit asks for the data during the motion or on the drop, depending on
  // the version; whichever comes second announces the drop.
  if (self->have_paths_) self->announce_drop();
  return FALSE;
}

void DragDrop::on_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint,
                       gpointer data) {
  auto* self = static_cast<DragDrop*>(data);
  if (selection == nullptr) return;
  gchar* target = gdk_atom_name(gtk_selection_data_get_target(selection));
  const bool uri_list = target != nullptr && std::string_view(target) == "text/uri-list";
  g_free(target);
  if (!uri_list) return;
  const guchar* bytes = gtk_selection_data_get_data(selection);
  const gint length = gtk_selection_data_get_length(selection);
  if (context != self->context_) {
    self->context_ = context;
    self->dropped_ = false;
  }
  self->paths_.clear();
  // Set even when the list is empty or refused, so the drop is still announced, with an empty
  // array.
  self->have_paths_ = true;
  if (bytes != nullptr && length > 0) {
    auto paths = paths_of_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
    if (!paths.ok()) {
      diag("drop refused: " + paths.error().to_string());
    } else {
      for (std::string& p : *paths) self->paths_.emplace_back(std::move(p));
    }
  }
  if (self->dropped_) self->announce_drop();
}

void DragDrop::announce_drop() {
  json::object payload;
  payload["paths"] = std::move(paths_);
  // The state is reset before announce_ runs, and the moved-from array is replaced, so the next
  // drag starts from nothing.
  paths_ = json::array();
  have_paths_ = false;
  dropped_ = false;
  context_ = nullptr;
  announce_("drop", std::move(payload));
}

}  // namespace zof::shell
