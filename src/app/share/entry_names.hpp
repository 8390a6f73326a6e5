// The names a share carries. Every receiver refuses a name with a backslash,
// or one that starts like a drive ("C:"), because on Windows those are path
// syntax; on a system where they are ordinary characters of a file's name,
// the sender writes "_" for them instead (the very character a receiver's
// own name rules would give), so the share arrives everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zof::share {

// One name: each "\" and the ":" of a leading drive-like prefix (an ASCII
// letter and ":") become "_". A Windows name holds neither, so there it
// stays as it is.
std::string sendable_name(std::string_view name);

// The entry names of a folder's files, from their paths below the folder,
// each given as its components (valid UTF-8): every component passed through
// sendable_name, joined with "/". Where that makes two names in one folder
// equal ("a\b" and "a_b"), the name that needed no change keeps it and the
// other takes the next free name ("a_b (1)"), folders as well as files.
std::vector<std::string> folder_entry_names(const std::vector<std::vector<std::string>>& paths);

}  // namespace zof::share
