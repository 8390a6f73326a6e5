#include "cli/window_loader.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include "cli/call.hpp"
#include "shell/window_module.hpp"

namespace zof::cli {

namespace {

// Beside the program's own file, wherever it was started from or through.
std::filesystem::path module_path() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return shell::kWindowModuleFile;
  return self.parent_path() / shell::kWindowModuleFile;
}

}  // namespace

int run_window_module(std::span<const std::string> argv, std::ostream& err) {
  const std::filesystem::path path = module_path();
  // Never unloaded: GTK and WebKit keep threads and handlers that outlive
  // the window's return.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = dlerror();
    err << "zof: the window could not be loaded (" << (why != nullptr ? why : path.string())
        << "); the terminal commands work without it (see zof --help)\n";
    return 1;
  }
  auto entry = reinterpret_cast<shell::WindowEntry>(dlsym(handle, shell::kWindowEntrySymbol));
  if (entry == nullptr) {
    err << "zof: " << path.string() << " is not this version's window module (no " << shell::kWindowEntrySymbol
        << ")\n";
    return 1;
  }
  const std::function<app::AppServices()> services = terminal_services;
  return entry(argv.data(), argv.size(), &services);
}

}  // namespace zof::cli
