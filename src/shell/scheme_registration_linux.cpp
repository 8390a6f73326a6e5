// The Linux registration: $XDG_DATA_HOME/applications/<identifier>.desktop
// naming the running program, and that entry as the default handler of
// x-scheme-handler/<scheme> in $XDG_CONFIG_HOME/mimeapps.list. Files are
// written only when their content changes, each through a temporary file
// renamed into place.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/desktop_entry.hpp"
#include "shell/mime_apps.hpp"
#include "shell/scheme_registration.hpp"

namespace zof::shell {
namespace fs = std::filesystem;

namespace {

// $VAR when set and absolute, else $HOME/fallback.
Result<fs::path> xdg_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v != nullptr && *v == '/') return fs::path(v);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return Error(std::string(var) + " and HOME are not set");
  return fs::path(home) / fallback;
}

Result<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::string();  // a missing file reads as empty
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error("cannot read " + p.string());
  return text;
}

Status write_if_changed(const fs::path& p, const std::string& text) {
  auto old = read_text(p);
  if (old.ok() && *old == text) return {};
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return Error("cannot create " + p.parent_path().string() + ": " + ec.message());
  const fs::path tmp = p.string() + ".zof-tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return Error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Error("cannot replace " + p.string());
  }
  return {};
}

Result<fs::path> running_program() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("cannot find the program path: " + ec.message());
  return p;
}

}  // namespace

Status register_deep_link_scheme(const AppConfig& config) {
  auto program = running_program();
  if (!program.ok()) return std::move(program).error();
  auto data_home = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!data_home.ok()) return std::move(data_home).error();
  auto config_home = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!config_home.ok()) return std::move(config_home).error();

  const std::string desktop_id = config.identifier + ".desktop";
  for (const std::string& scheme : config.deep_link_schemes) {
    auto entry = desktop_entry_text(program->string(), config.product_name, scheme);
    if (!entry.ok()) return std::move(entry).error();
    if (auto w = write_if_changed(*data_home / "applications" / desktop_id, *entry); !w.ok()) return w;

    // A mimeapps.list that is a link (kept with the user's dotfiles) is
    // edited where it points.
    fs::path list = *config_home / "mimeapps.list";
    std::error_code ec;
    if (fs::is_symlink(list, ec)) {
      list = fs::canonical(list, ec);
      if (ec) return Error("cannot follow " + (*config_home / "mimeapps.list").string() + ": " + ec.message());
    }
    auto text = read_text(list);
    if (!text.ok()) return std::move(text).error();
    const std::string updated = with_default_handler(*text, "x-scheme-handler/" + scheme, desktop_id);
    if (auto w = write_if_changed(list, updated); !w.ok()) return w;
  }
  return {};
}

}  // namespace zof::shell
