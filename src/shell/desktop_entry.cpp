#include "shell/desktop_entry.hpp"

namespace zof::shell {

Result<std::string> exec_quoted(std::string_view path) {
  // Quoted only when the path holds a reserved character: some launchers
  // (xdg-open's generic mode in xdg-utils 1.1.3) take the first word of Exec
  // as it stands and cannot run a quoted program.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  if (path.find_first_of(kReserved) == std::string_view::npos) {
    std::string plain;
    for (char c : path) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error("the program path holds a control character");
      plain += c;
      if (c == '%') plain += '%';
    }
    return plain;
  }
  std::string quoted = "\"";
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error("the program path holds a control character");
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The Exec value is itself a desktop-file string, where a backslash is
  // written "\\"; and "%" starts a field code unless doubled.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> desktop_entry_text(std::string_view program_path, std::string_view product_name,
                                       std::string_view scheme) {
  auto exec = exec_quoted(program_path);
  if (!exec.ok()) return std::move(exec).error();
  std::string out = "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=" + std::string(product_name) + "\n";
  out += "Comment=Send a file or folder straight to another computer\n";
  out += "Exec=" + *exec + " %u\n";
  out += "Terminal=false\n";
  // The entry is there for the links; the program is not put in menus by it.
  out += "NoDisplay=true\n";
  out += "MimeType=x-scheme-handler/" + std::string(scheme) + ";\n";
  return out;
}

}  // namespace zof::shell
