/*
 * Computes the registry values that make Windows open zof links with this program; it returns them
 * and writes nothing itself.
 */
#include "app/deeplink/scheme_registration.hpp"

namespace zof::app {

std::vector<RegistryValue> scheme_registry_values(std::wstring_view program_path, std::wstring_view identifier) {
  std::wstring program(program_path);
  constexpr std::wstring_view kVerbatim = L"\\\\?\\";
  // Searching backwards from position 0 can match only at the start, so \\?\C:\zof.exe becomes
  // C:\zof.exe and other paths stay unchanged.
  if (program.rfind(kVerbatim, 0) == 0) program.erase(0, kVerbatim.size());
  const std::wstring root = L"Software\\Classes\\zof";
  return {
      {root, L"", L"URL:" + std::wstring(identifier) + L" protocol"},
      {root, L"URL Protocol", L""},
      {root + L"\\DefaultIcon", L"", program + L",0"},
      {root + L"\\shell\\open\\command", L"", L"\"" + program + L"\" \"%1\""},
  };
}

}  // namespace zof::app
