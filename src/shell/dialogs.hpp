// The native file choosers the interface opens: one file or one folder to
// send, a folder to save into, a QR picture. Each answers one local path, or
// nothing when the user cancels.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "shell/bridge_message.hpp"

namespace zof::shell {

struct DialogSpec {
  const char* title;
  GtkFileChooserAction action;
  bool picture_filter;
};

DialogSpec dialog_spec(DialogMode mode);

// Opens the chooser modal to `parent` and returns at once; `done` runs on the
// main thread when the user has chosen or cancelled.
void choose_path(GtkWindow* parent, DialogMode mode, std::function<void(Result<std::optional<std::string>>)> done);

}  // namespace zof::shell
