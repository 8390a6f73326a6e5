// Windows only (selected by CMake): the default application through the
// shell's "open" verb (ShellExecuteExW returns once the launch is done), and
// explorer with "/select," for showing the item in its folder.
#include <windows.h>
#include <shellapi.h>

#include "app/received/launcher.hpp"
#include "app/received/windows_quote.hpp"

namespace zof::app {
namespace {

std::string last_error_text(DWORD code) {
  LPSTR buf = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<LPSTR>(&buf), 0, nullptr);
  std::string text = n > 0 && buf != nullptr ? std::string(buf, n) : "error " + std::to_string(code);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text + " (os error " + std::to_string(code) + ")";
}

class WindowsLauncher final : public ItemLauncher {
 public:
  Status open(const std::filesystem::path& item) override {
    std::wstring file = item.wstring();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return Error(last_error_text(GetLastError()));
    return {};
  }

  Status reveal(const std::filesystem::path& item) override {
    std::wstring line = windows_command_line({L"explorer", L"/select,", item.wstring()});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      return Error(last_error_text(GetLastError()));
    }
    // The file manager runs on by itself; we do not wait for it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
  }
};

}  // namespace

std::shared_ptr<ItemLauncher> make_system_launcher(std::string) { return std::make_shared<WindowsLauncher>(); }

}  // namespace zof::app
