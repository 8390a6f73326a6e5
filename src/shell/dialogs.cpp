/*
 * Shows GTK's native file chooser and hands the outcome to a callback. choose_path returns as soon
 * as the dialog is shown; on_response runs later from the GTK loop, builds the result, disposes of
 * the dialog and calls the callback. The heap-allocated Pending carries the callback from one to
 * the other.
 */
#include "shell/dialogs.hpp"

#include <memory>

namespace zof::shell {
namespace {

struct Pending {
  std::function<void(Result<std::optional<std::string>>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back ownership of the Pending made in choose_path, so it is freed on return. The handler
  // must therefore run once per dialog.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  // The starting value means cancelled: any response but ACCEPT leaves it as a success with no
  // path.
  Result<std::optional<std::string>> result = std::optional<std::string>{};
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path == nullptr) {
      result = Error("the chosen item is not a local file");
    } else if (!g_utf8_validate(path, -1, nullptr)) {
      // The page and the commands take paths as text.
      result = Error("the chosen path is not valid UTF-8");
    } else {
      result = std::optional<std::string>{std::string(path)};
    }
    g_free(path);
  }
  // Destroying a native dialog does not drop the caller's reference, so the unref is needed too.
  // Both come before the callback, which then runs with the dialog gone.
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
  pending->done(std::move(result));
}

}  // namespace

DialogSpec dialog_spec(DialogMode mode) {
  switch (mode) {
    case DialogMode::File:
      return {"Choose a file to send", GTK_FILE_CHOOSER_ACTION_OPEN, false};
    case DialogMode::Folder:
      return {"Choose a folder to send", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false};
    case DialogMode::SaveFolder:
      return {"Choose a save folder", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false};
    case DialogMode::Picture:
      return {"Choose a QR code image", GTK_FILE_CHOOSER_ACTION_OPEN, true};
  }
  // Reached only for a value outside the enumerators, as each of them returns above.
  return {"Choose a file", GTK_FILE_CHOOSER_ACTION_OPEN, false};
}

void choose_path(GtkWindow* parent, DialogMode mode, std::function<void(Result<std::optional<std::string>>)> done) {
  const DialogSpec spec = dialog_spec(mode);
  // The null labels give GTK's default button texts.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(spec.title, parent, spec.action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  if (spec.picture_filter) {
    GtkFileFilter* images = gtk_file_filter_new();
    gtk_file_filter_set_name(images, "Images");
    // Patterns match case-sensitively: spell out both cases.
    for (const char* p : {"*.[pP][nN][gG]", "*.[jJ][pP][gG]", "*.[jJ][pP][eE][gG]", "*.[gG][iI][fF]"}) {
      gtk_file_filter_add_pattern(images, p);
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), images);  // takes the filter
  }
  // Connected before the dialog is shown, so no response can be missed.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace zof::shell
