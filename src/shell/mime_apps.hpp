// Editing the user's mimeapps.list (XDG MIME Applications Associations) to
// make a desktop entry the default handler of one MIME type, keeping every
// other line of the file as it was.
#pragma once

#include <string>
#include <string_view>

namespace zof::shell {

// The file's new text: in [Default Applications] (added when missing), the
// key `mime_type` lists `desktop_id` first, followed by the entries it
// already had. Comments, other groups and other keys stay untouched.
std::string with_default_handler(std::string_view mimeapps_text, std::string_view mime_type,
                                 std::string_view desktop_id);

}  // namespace zof::shell
