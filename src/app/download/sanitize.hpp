// The one rule that turns a sender's name into a safe Windows file or folder
// name. Applied to the share's name and to every piece of a folder entry's
// path, on every system, so a share saves under the same names everywhere.
#pragma once

#include <string>
#include <string_view>

namespace zof::app {

// 1. trailing "." and spaces removed;
// 2. " * / : < > ? \ | and the characters U+0000-U+001F and U+007F-U+009F
//    replaced by "_" (bytes that are not UTF-8 become U+FFFD first);
// 3. "_" put in front when the text before the first "." is, in ASCII upper
//    case, a device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9);
// then, for a name longer than a file system takes (255 bytes), the stem
// cut to fit at a character boundary, the extension kept, and the rules
// applied again to what is left;
// 4. "file" when nothing is left.
std::string sanitize_file_name(std::string_view name);

}  // namespace zof::app
