// A program started by a test: its standard output and error go to files the
// test reads while it runs; the destructor kills it if it is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zof::e2e {

class ChildProcess {
 public:
  // `env` entries override the test's environment; an empty value removes
  // the variable.
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
               std::filesystem::path out_file, std::filesystem::path err_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit code (128 + signal number after a signal), or none on time-out.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string out() const;
  std::string err() const;
  // Polls until pred(out()) holds; false on time-out or when the program
  // ended without it.
  bool wait_for_out(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_file_, err_file_;
};

std::string read_file(const std::filesystem::path& p);

// Bytes allocated on disk below a folder: grows as a download writes, even
// into files that were sized in advance.
std::uint64_t allocated_bytes(const std::filesystem::path& dir);

}  // namespace zof::e2e
