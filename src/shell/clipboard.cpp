#include "shell/clipboard.hpp"

#include <gtk/gtk.h>

namespace zof::shell {

Status write_clipboard_text(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return Error("clipboard text is not valid UTF-8");
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return Error("no clipboard");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Lets a clipboard manager keep the text after zof has quit.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return {};
}

}  // namespace zof::shell
