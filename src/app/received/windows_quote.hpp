// The standard Windows command-line quoting (the rules CommandLineToArgvW and
// the C runtime use to split a command line), so that every argument, spaces
// and quotes included, arrives as exactly one argument.
#pragma once

#include <string>
#include <vector>

namespace zof::app {

std::wstring quote_windows_argument(const std::wstring& arg);
std::wstring windows_command_line(const std::vector<std::wstring>& args);

}  // namespace zof::app
