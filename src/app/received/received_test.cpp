/*
 * Runs the received-item calls against the real launcher, with fake shell scripts in place of the
 * desktop programs. A fixture writes the scripts to a temporary folder and records an item in the
 * state; the scripts log their arguments, and the tests compare both the answer and that log. The
 * last test calls the URI and quoting functions directly.
 */
#include "app/received/received.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/received/file_uri.hpp"
#include "app/received/windows_quote.hpp"

namespace zof::app {
namespace {

namespace fs = std::filesystem;

using testkit::TempDir;

// Fake launchers in a private bin folder: each records its name and
// arguments, one per line, then writes `stderr_text` and exits with `status`.
struct Fixture {
  Fixture() { fs::create_directories(bin); }

  // The name and the error text end up inside single quotes in the script, so neither may contain
  // a single quote.
  void fake(const std::string& name, int status, const std::string& stderr_text = "") {
    fs::path p = bin / name;
    // Appending keeps the calls of several programs in the order they ran, and printf writes an
    // empty argument as an empty line.
    std::ofstream(p) << "#!/bin/sh\n"
                     << "{ echo '" << name << "'; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '"
                     << log.string() << "'\n"
                     << (stderr_text.empty() ? "" : "echo '" + stderr_text + "' >&2\n") << "exit " << status << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // A log that no fake has written yet reads as an empty string.
  std::string calls() {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Sets the item directly, whether or not p exists. The lock result is unwrapped unchecked, so
  // this must come before any abandon().
  void received(const fs::path& p) { **state.last_received.lock() = p; }
  std::string open() {
    auto r = open_received(state, *launcher);
    return r.ok() ? *r : "error: " + r.error().to_string();
  }
  std::string reveal() {
    auto r = reveal_received(state, *launcher);
    return r.ok() ? *r : "error: " + r.error().to_string();
  }

  // tmp comes first because bin and log are built from it, and bin precedes launcher for the same
  // reason.
  TempDir tmp;
  fs::path bin = tmp.path() / "bin";
  fs::path log = tmp.path() / "calls.log";
  AppState state;
  // Only bin is searched, so an installed xdg-open, gio or gdbus is not picked up.
  std::shared_ptr<ItemLauncher> launcher = make_system_launcher(bin.string());
};

TEST(ReceivedItems, NothingOrNoLongerThere) {
  Fixture f;
  f.fake("xdg-open", 0);
  f.fake("gdbus", 0);
  EXPECT_EQ(f.open(), "error: Nothing received yet in this session.");
  EXPECT_EQ(f.reveal(), "error: Nothing received yet in this session.");
  f.received(f.tmp.path() / "gone.txt");
  EXPECT_EQ(f.open(), "error: That file is no longer there (moved, renamed, or deleted).");
  EXPECT_EQ(f.reveal(), "error: That file is no longer there (moved, renamed, or deleted).");
  // The link itself exists, but the check follows it to the missing target.
  fs::create_symlink(f.tmp.path() / "gone.txt", f.tmp.path() / "dangling");
  f.received(f.tmp.path() / "dangling");
  EXPECT_EQ(f.open(), "error: That file is no longer there (moved, renamed, or deleted).");
  // Both fakes were available, so the empty log shows that the item check stopped these calls
  // before the launcher.
  EXPECT_EQ(f.calls(), "");
  // Comes last, since after this taking the lock fails and both calls return that error.
  f.state.last_received.lock()->abandon();
  EXPECT_EQ(f.open(), "error: internal state error");
  EXPECT_EQ(f.reveal(), "error: internal state error");
}

TEST(ReceivedItems, OpenAndRevealAFileWithSpaces) {
  Fixture f;
  f.fake("xdg-open", 0);
  f.fake("gdbus", 0);
  fs::path dir = f.tmp.path() / "My Files";
  fs::create_directories(dir);
  std::ofstream(dir / "report (1).pdf") << "pdf";
  f.received(dir / "report (1).pdf");
  EXPECT_EQ(f.open(), "Opened.");
  EXPECT_EQ(f.reveal(), "Opened.");
  // The temporary path goes in unescaped, so it must hold only characters that file_uri keeps.
  std::string uri = "file://" + f.tmp.path().string() + "/My%20Files/report%20%281%29.pdf";
  // The whole log is compared: open passes the raw path as one argument, reveal passes the URI,
  // and no fallback xdg-open follows. The final blank line is the empty last argument of
  // ShowItems.
  EXPECT_EQ(f.calls(), "xdg-open\n" + (dir / "report (1).pdf").string() +
                           "\ngdbus\ncall\n--session\n--timeout\n10\n--dest\norg.freedesktop.FileManager1\n"
                           "--object-path\n/org/freedesktop/FileManager1\n--method\n"
                           "org.freedesktop.FileManager1.ShowItems\n['" +
                           uri + "']\n\n");
}

TEST(ReceivedItems, AReceivedFolderOpensAndIsSelectedInItsParent) {
  Fixture f;
  f.fake("xdg-open", 0);
  f.fake("gdbus", 0);
  fs::create_directories(f.tmp.path() / "Photos (1)" / "a");
  f.received(f.tmp.path() / "Photos (1)");
  EXPECT_EQ(f.open(), "Opened.");
  EXPECT_EQ(f.reveal(), "Opened.");
  std::string calls = f.calls();
  EXPECT_EQ(calls.rfind("xdg-open\n" + (f.tmp.path() / "Photos (1)").string() + "\n", 0), 0u) << calls;
  EXPECT_NE(calls.find("['file://" + f.tmp.path().string() + "/Photos%20%281%29']"), std::string::npos) << calls;
}

TEST(ReceivedItems, LauncherFailuresAndFallbacks) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, int, std::string>> fakes;
    bool reveal;
    std::string answer;
    // An empty string matches any log.
    std::string first_call;  // the first recorded program and argument
  };
  const std::string file = "/item.txt";
  const Case cases[] = {
      {"open fails", {{"xdg-open", 4, "no method available"}}, false,
       "error: Couldn't open the file (xdg-open exited with status 4: no method available).", "xdg-open\n<dir>/item.txt"},
      {"gio when xdg-open is missing", {{"gio", 0, ""}}, false, "Opened.", "gio\nopen\nfile://<dir>/item.txt"},
      {"no launcher at all", {}, false, "error: Couldn't open the file (no launcher found (install xdg-utils)).", ""},
      {"no file manager on the bus: open the folder", {{"gdbus", 1, "no bus"}, {"xdg-open", 0, ""}}, true, "Opened.",
       "gdbus\ncall"},
      {"no gdbus: open the folder", {{"xdg-open", 0, ""}}, true, "Opened.", "xdg-open\n<dir>\n"},
      {"reveal and fallback fail", {{"gdbus", 1, ""}, {"xdg-open", 3, "boom"}}, true,
       "error: Couldn't open the folder (xdg-open exited with status 3: boom).", "gdbus\ncall"},
  };
  for (const Case& c : cases) {
    // Each row gets its own folder and log, and a program not listed in fakes is not found.
    Fixture f;
    for (const auto& [name, status, err] : c.fakes) f.fake(name, status, err);
    std::ofstream(f.tmp.path() / "item.txt") << "x";
    f.received(f.tmp.path() / "item.txt");
    EXPECT_EQ(c.reveal ? f.reveal() : f.open(), c.answer) << c.name;
    std::string want = c.first_call;
    for (std::size_t at; (at = want.find("<dir>")) != std::string::npos;) want.replace(at, 5, f.tmp.path().string());
    EXPECT_EQ(f.calls().rfind(want, 0), 0u) << c.name << "\n" << f.calls();
    // In these rows gdbus fails or is missing, so xdg-open must receive the parent folder, not the
    // file.
    if (c.reveal && c.answer == "Opened.") {
      EXPECT_NE(f.calls().find("xdg-open\n" + f.tmp.path().string() + "\n"), std::string::npos) << c.name;
    }
  }
}

TEST(ReceivedItems, FileUrisAndWindowsQuoting) {
  EXPECT_EQ(file_uri("/home/u/My Files/report (1).pdf"), "file:///home/u/My%20Files/report%20%281%29.pdf");
  // The last two bytes are one UTF-8 character and give two escapes.
  EXPECT_EQ(file_uri("/a/'q',\"x\"\\%#?\xc3\xa9"), "file:///a/%27q%27%2C%22x%22%5C%25%23%3F%C3%A9");
  struct Case {
    std::wstring arg;
    std::wstring quoted;
  };
  const Case cases[] = {
      {L"/select,", L"/select,"},
      {L"C:\\My Files\\report (1).pdf", L"\"C:\\My Files\\report (1).pdf\""},
      {L"", L"\"\""},
      {L"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\\\\"b c", L"\"a\\\\\\\\\\\"b c\""},
      {L"C:\\plain\\path.txt", L"C:\\plain\\path.txt"},
  };
  // In the row with two backslashes before a quote, they become 2 * 2 + 1 = 5, followed by the
  // quote.
  for (const Case& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted);
  EXPECT_EQ(windows_command_line({L"explorer", L"/select,", L"C:\\a b\\c.txt"}),
            L"explorer /select, \"C:\\a b\\c.txt\"");
}

}  // namespace
}  // namespace zof::app
