// Windows only (selected by CMake): the roaming application-data known folder.
#include <shlobj.h>
#include <windows.h>

#include "app/cache/app_data.hpp"

namespace zof::app {

Result<std::filesystem::path> default_app_data_dir() {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &raw);
  if (FAILED(hr)) {
    // The buffer belongs to the caller even after a failed call, hence the free on this path too.
    if (raw != nullptr) CoTaskMemFree(raw);
    // HRESULT is signed; the cast keeps a failure code from printing as a negative number:
    // 0x80070002 reads 2147942402.
    return Error("the roaming application data folder is unknown (HRESULT " +
                 std::to_string(static_cast<unsigned long>(hr)) + ")");
  }
  std::filesystem::path dir(raw);
  // The path above holds its own copy of the text by now.
  CoTaskMemFree(raw);
  return dir / kAppIdentifier;
}

}  // namespace zof::app
