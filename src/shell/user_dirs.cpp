/*
 * Looks up the download folder through GLib and copies the path, since GLib owns the returned
 * string.
 */
#include "shell/user_dirs.hpp"

#include <glib.h>

namespace zof::shell {

std::optional<std::string> downloads_dir() {
  const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir == nullptr || !g_utf8_validate(dir, -1, nullptr)) return std::nullopt;
  return std::string(dir);
}

}  // namespace zof::shell
