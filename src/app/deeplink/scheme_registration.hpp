// Registering the "zof" scheme for the current user. On Windows these are the
// per-user registry values below Software\Classes\zof; the Linux desktop entry
// comes with the window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zof::app {

struct RegistryValue {
  std::wstring key;   // below the current user's root
  std::wstring name;  // empty: the key's default value
  std::wstring data;
};

// The values that make the system start `program_path "%1"` for zof:// links.
// A leading \\?\ on the program path is removed.
std::vector<RegistryValue> scheme_registry_values(std::wstring_view program_path, std::wstring_view identifier);

#ifdef _WIN32
// Writes scheme_registry_values for the running program (Windows only).
Status register_scheme_for_current_user(std::wstring_view identifier);
#endif

}  // namespace zof::app
