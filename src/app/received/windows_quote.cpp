/*
 * Builds a command line by quoting each argument that needs it and joining the results with
 * spaces.
 */
#include "app/received/windows_quote.hpp"

namespace zof::app {

std::wstring quote_windows_argument(const std::wstring& arg) {
  // An empty argument needs quotes, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // The end is tested inside the loop, after a trailing run of backslashes has been counted.
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      // Backslashes before the closing quote are doubled so it stays a quote.
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Doubling keeps the backslashes and one more escapes the quote: two before a quote become
      // five.
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      out.append(backslashes, L'\\');
      out.push_back(*it);
    }
  }
  out.push_back(L'"');
  return out;
}

std::wstring windows_command_line(const std::vector<std::wstring>& args) {
  std::wstring line;
  for (const std::wstring& a : args) {
    if (!line.empty()) line.push_back(L' ');
    line += quote_windows_argument(a);
  }
  return line;
}

}  // namespace zof::app
