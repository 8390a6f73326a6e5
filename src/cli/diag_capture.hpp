// Keeps the terminal quiet: while it lives, diagnostic lines are held back
// (the last few of them) instead of going to the error output, so that a
// command that fails can still show what it saw.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace zof::cli {

class DiagCapture {
 public:
  static constexpr std::size_t kKept = 10;

  DiagCapture();
  ~DiagCapture();
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  // The last kKept lines, oldest first, each as "zof: <text>".
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

}  // namespace zof::cli
