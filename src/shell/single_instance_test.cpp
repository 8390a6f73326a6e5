// The single-instance socket between real processes' halves: a server
// claimed in this process, launches simulated by claims from other threads.
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace zof::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a fresh folder, so its socket and lock file can't meet those of a running
// instance or another test.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zof-instance-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl must be writable and holds the real name only
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    socket_ = dir_ / "com.tolva.zof.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Serves one hand-over on `server`, as the window's loop does.
  static std::vector<std::string> serve_one(const InstanceServer& server) {
    int conn = -1;
    // The server socket is non-blocking, so accept4 is retried 500 times, 10 ms apart: about five
    // seconds before giving up, rather than a hang when no launch connects.
    for (int i = 0; i < 500 && conn < 0; ++i) {
      conn = ::accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) std::this_thread::sleep_for(10ms);
    }
    if (conn < 0) return {"<no connection>"};
    auto args = read_handover(conn, 2s);
    // A refused hand-over gets no answer; the close below then ends the launcher's wait for one.
    if (args.ok()) acknowledge_handover(conn);
    ::close(conn);
    return args.ok() ? *args : std::vector<std::string>{"<error> " + args.error().to_string()};
  }

  fs::path dir_, socket_;
};

TEST_F(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  const std::vector<std::string> first_argv = {"zof"};
  auto first = claim_instance(socket_, first_argv, 2s);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(std::holds_alternative<InstanceServer>(*first));
  const auto& server = std::get<InstanceServer>(*first);
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Spaces, '#', an empty argument and non-ASCII bytes must arrive unchanged, which the length
  // prefixes allow without quoting.
  const std::vector<std::string> argv = {"/usr/bin/zof", "zof://receive?ticket=blob a#b", "", "caf\xc3\xa9"};
  // The claim blocks until it is acknowledged, so it runs on another thread while this one serves
  // it.
  auto second = std::async(std::launch::async, [&] { return claim_instance(socket_, argv, 5s); });
  EXPECT_EQ(serve_one(server), argv);
  auto handed = second.get();
  ASSERT_TRUE(handed.ok()) << handed.error().to_string();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*handed));
}

TEST_F(SingleInstance, StaleSocketIsTakenOver) {
  // What a crash leaves: a socket file nobody listens on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_.c_str());
  // bind creates the file and closing the descriptor doesn't remove it, so the next connect fails
  // with ECONNREFUSED instead of ENOENT.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(socket_));

  auto claimed = claim_instance(socket_, std::vector<std::string>{"zof"}, 2s);
  ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
  EXPECT_TRUE(std::holds_alternative<InstanceServer>(*claimed));
}

TEST_F(SingleInstance, ServerRemovesItsSocketWhenItGoes) {
  {
    auto claimed = claim_instance(socket_, std::vector<std::string>{"zof"}, 2s);
    ASSERT_TRUE(claimed.ok());
    EXPECT_TRUE(fs::exists(socket_));
  }
  EXPECT_FALSE(fs::exists(socket_));
}

TEST_F(SingleInstance, MalformedOrOversizedHandOversAreRefused) {
  auto claimed = claim_instance(socket_, std::vector<std::string>{"zof"}, 2s);
  ASSERT_TRUE(claimed.ok());
  const auto& server = std::get<InstanceServer>(*claimed);
  // Sends the bytes as they are and returns the server's first result string. No second thread is
  // needed: the connection waits in the listen queue and these short inputs fit the socket buffer.
  // Shutting down the write side gives the reader an end of stream at once, not a wait for its
  // two-second limit.
  auto raw = [&](std::string bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    auto got = serve_one(server);
    ::close(fd);
    return got.empty() ? std::string("<empty>") : got[0];
  };
  EXPECT_EQ(raw("HTTP/1.1 GET /\r\n"), "<error> not a zof hand-over");
  // The count bytes read as 0x7fffffff, far over 64, and are refused before any argument is read.
  EXPECT_EQ(raw(std::string("ZOF1") + std::string("\xff\xff\xff\x7f", 4)), "<error> too many arguments in a hand-over");
  // Sixteen bytes are enough: four of magic, four of count, four holding the length 65537 and four
  // of the argument. The length alone is refused.
  std::string huge = encode_handover(std::vector<std::string>{std::string(kMaxHandoverArg + 1, 'x')});
  EXPECT_EQ(raw(huge.substr(0, 16)), "<error> a hand-over argument is too long");
  // The full form takes 8 + 7 + 7 = 22 bytes; sending 21 leaves the last argument one byte short.
  std::string cut = encode_handover(std::vector<std::string>{"zof", "abc"});
  EXPECT_EQ(raw(cut.substr(0, cut.size() - 1)), "<error> the launching process hung up");
}

TEST_F(SingleInstance, SocketLivesInTheRuntimeFolder) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because the setenv calls below may invalidate the pointer from getenv.
  std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  auto path = instance_socket_path("com.tolva.zof");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, dir_ / "com.tolva.zof.sock");

  // Unset: a private folder of the user below the temporary directory.
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", dir_.c_str(), 1);
  auto fallback = instance_socket_path("com.tolva.zof");
  ASSERT_TRUE(fallback.ok()) << fallback.error().to_string();
  const fs::path private_dir = dir_ / ("zof-" + std::to_string(::getuid()));
  EXPECT_EQ(*fallback, private_dir / "com.tolva.zof.sock");
  struct stat st {};
  ASSERT_EQ(::stat(private_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder others may enter is refused.
  ::chmod(private_dir.c_str(), 0755);
  // 0755 & 077 is 055, not zero, so the existing folder is rejected rather than reused.
  EXPECT_FALSE(instance_socket_path("com.tolva.zof").ok());

  ::unsetenv("TMPDIR");
  if (old != nullptr) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace zof::shell
