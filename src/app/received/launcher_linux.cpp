// Linux: open through xdg-open (or `gio open` where xdg-utils is missing),
// waiting for it and checking its exit status; reveal through the desktop's
// org.freedesktop.FileManager1.ShowItems, called with `gdbus`, falling back to
// opening the containing folder when no file manager answers.
//
// Launching programs keeps D-Bus and GLib out of the core library; every
// argument goes to the program as it is (no shell), and URIs are fully
// percent-encoded.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "app/received/file_uri.hpp"
#include "app/received/launcher.hpp"

extern char** environ;

namespace zof::app {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxStderr = 4096;

struct ProgramEnd {
  int status = 0;  // exit status, or 128 + signal
  std::string stderr_text;
};

// Runs program with args and waits for it. Its error output goes to an
// anonymous file rather than a pipe: a launcher whose child inherits the
// descriptor must not keep us waiting for end of file.
Result<ProgramEnd> run_program(const std::string& program, const std::vector<std::string>& args) {
  int err_fd = ::memfd_create("zof-launcher-stderr", MFD_CLOEXEC);
  if (err_fd < 0) return Error(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ::close(err_fd);
    return Error(std::strerror(rc));
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      int e = errno;
      ::close(err_fd);
      return Error(std::strerror(e));
    }
  }
  ProgramEnd end;
  end.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  char buf[kMaxStderr];
  ssize_t n = ::pread(err_fd, buf, sizeof buf, 0);
  if (n > 0) end.stderr_text.assign(buf, static_cast<std::size_t>(n));
  ::close(err_fd);
  return end;
}

std::string first_line(const std::string& text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return {};
  std::size_t end = text.find_first_of("\r\n", start);
  std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

Status run_checked(const std::string& program, const std::vector<std::string>& args) {
  std::string name = fs::path(program).filename().string();
  auto end = run_program(program, args);
  if (!end.ok()) return Error("cannot start " + name + ": " + end.error().to_string());
  if (end->status == 0) return {};
  std::string msg = name + " exited with status " + std::to_string(end->status);
  std::string detail = first_line(end->stderr_text);
  if (!detail.empty()) msg += ": " + detail;
  return Error(msg);
}

class LinuxLauncher final : public ItemLauncher {
 public:
  explicit LinuxLauncher(std::string search_path) : search_path_(std::move(search_path)) {}

  Status open(const fs::path& item) override {
    fs::path absolute = fs::absolute(item);
    if (auto xdg = find("xdg-open")) return run_checked(*xdg, {absolute.string()});
    if (auto gio = find("gio")) return run_checked(*gio, {"open", file_uri(absolute.string())});
    return Error("no launcher found (install xdg-utils)");
  }

  Status reveal(const fs::path& item) override {
    fs::path absolute = fs::absolute(item).lexically_normal();
    if (auto gdbus = find("gdbus")) {
      std::string uris = "['" + file_uri(absolute.string()) + "']";
      Status shown = run_checked(*gdbus, {"call", "--session", "--timeout", "10", "--dest",
                                          "org.freedesktop.FileManager1", "--object-path",
                                          "/org/freedesktop/FileManager1", "--method",
                                          "org.freedesktop.FileManager1.ShowItems", uris, ""});
      if (shown.ok()) return {};
    }
    // No file manager on the bus: show the folder that holds the item.
    return open(absolute.parent_path());
  }

 private:
  std::optional<std::string> find(const std::string& name) const {
    std::string path = search_path_;
    if (path.empty()) {
      const char* env = std::getenv("PATH");
      path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    }
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      if (!dir.empty()) {
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      }
      start = end + 1;
    }
    return std::nullopt;
  }

  std::string search_path_;
};

}  // namespace

std::shared_ptr<ItemLauncher> make_system_launcher(std::string search_path) {
  return std::make_shared<LinuxLauncher>(std::move(search_path));
}

}  // namespace zof::app
