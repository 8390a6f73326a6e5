// Windows only (selected by CMake): writes the scheme's registry values below
// HKEY_CURRENT_USER, so no administrator rights are needed.
#include <windows.h>

#include "app/deeplink/scheme_registration.hpp"

namespace zof::app {

// Values are written in the order given, and the first failure returns at once; values already
// written stay in the registry.
Status register_scheme_for_current_user(std::wstring_view identifier) {
  std::wstring program(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
  // On a buffer that is too small the call truncates and returns the buffer size, so a full count
  // is a failure too.
  if (n == 0 || n >= program.size()) return Error("cannot find the program path");
  program.resize(n);
  for (const RegistryValue& v : scheme_registry_values(program, identifier)) {
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, v.key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return Error("cannot create registry key (error " + std::to_string(rc) + ")");
    // REG_SZ data is sized in bytes with its terminating null: two characters make 6 bytes.
    rc = RegSetValueExW(key, v.name.empty() ? nullptr : v.name.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(v.data.c_str()),
                        static_cast<DWORD>((v.data.size() + 1) * sizeof(wchar_t)));
    // Closed before rc is checked, so a failed write does not leak the handle.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return Error("cannot set registry value (error " + std::to_string(rc) + ")");
  }
  return {};
}

}  // namespace zof::app
