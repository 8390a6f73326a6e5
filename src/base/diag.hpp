// Diagnostic lines on the process's error output: "zof: <text>\n", written
// whole with one system call so lines from several threads never interleave.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace zof {

void diag(std::string_view text);

// Sends diagnostic lines (their text, without "zof: " and the line break)
// to `sink` instead of the error output; an empty sink restores the error
// output. The sink runs on the thread that writes the line, one line at a
// time, and must not write diagnostic lines itself.
void set_diag_sink(std::function<void(std::string_view text)> sink);

// Concatenates anything that streams, for building messages without std::format
// (not in libstdc++ 12).
template <class... Args>
std::string str_cat(const Args&... args) {
  std::ostringstream out;
  (out << ... << args);
  return std::move(out).str();
}

template <class... Args>
void diagf(const Args&... args) {
  diag(str_cat(args...));
}

}  // namespace zof
