/*
 * Lets one process per socket path act as the server while later launches pass it their arguments.
 * claim_instance takes a file lock, tries to connect, and binds a new listening socket, owned by
 * an InstanceServer, when no listener is there. On the server side the caller accepts a
 * connection, calls read_handover, acts on the arguments and then calls acknowledge_handover; the
 * launching process waits for that byte before it reports success.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zof::shell {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kMagic = "ZOF1";

std::string errno_text(int e) { return std::strerror(e); }

// Owns one descriptor, with -1 for none, so that early returns close it. release and a move leave
// -1 behind, so nothing is closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<fs::path> private_fallback_dir() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = (tmp != nullptr && *tmp == '/') ? fs::path(tmp) : fs::path("/tmp");
  fs::path dir = base / ("zof-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error("cannot create " + dir.string() + ": " + errno_text(errno));
  }
  struct stat st {};
  // lstat doesn't follow links, so a symbolic link of this name fails the S_ISDIR test even if it
  // points to a folder. A mode of 0750 fails too: 0750 & 077 is 050.
  if (::lstat(dir.c_str(), &st) != 0) return Error("cannot inspect " + dir.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return Error(dir.string() + " is not a private folder of this user");
  }
  return dir;
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // Equal size is refused as well, to keep a terminating zero: sun_path has 108 bytes on Linux, so
  // 107 is the longest path.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.data(), p.size());
  return true;
}

// Waits until fd is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out again on each turn, so a signal that interrupts poll can't
    // extend the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Reads first and waits only when nothing is there; MSG_DONTWAIT makes this work on blocking and
// non-blocking sockets alike. With n at 0 it returns at once, so an empty argument is not mistaken
// for a hang-up.
Status read_exact(int fd, void* data, std::size_t n, Clock::time_point deadline) {
  auto* out = static_cast<char*>(data);
  while (n > 0) {
    ssize_t got = ::recv(fd, out, n, MSG_DONTWAIT);
    if (got > 0) {
      out += got;
      n -= static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) return Error("the launching process hung up");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error("cannot read: " + errno_text(errno));
    if (!wait_ready(fd, POLLIN, deadline)) return Error("the launching process did not finish in time");
  }
  return {};
}

Status write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE, which by default ends the
    // process, instead of giving EPIPE.
    ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      data.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error("cannot write: " + errno_text(errno));
    if (!wait_ready(fd, POLLOUT, deadline)) return Error("timed out");
  }
  return {};
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Each byte is widened to unsigned 32 bits before the shift, so a top byte of 0x80 or more doesn't
// run into a sign bit. The bytes 03 01 00 00 give 3 + 256 = 259.
std::uint32_t get_u32(const unsigned char* b) {
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// Hands argv to a listener at addr. Nothing there (no file, or a file nobody
// listens on) is "not running", reported as nullopt; other failures are errors.
Result<std::optional<HandedOver>> try_hand_over(const sockaddr_un& addr, std::span<const std::string> argv,
                                                std::chrono::milliseconds limit) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error("cannot create a socket: " + errno_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return std::optional<HandedOver>{};
    return Error("cannot reach the running zof: " + errno_text(errno));
  }
  const auto deadline = Clock::now() + limit;
  if (auto sent = write_all(fd.get(), encode_handover(argv), deadline); !sent.ok()) {
    return std::move(sent).error().context("cannot hand the arguments to the running zof");
  }
  char ack = 0;
  if (auto got = read_exact(fd.get(), &ack, 1, deadline); !got.ok() || ack != 'k') {
    return Error("the running zof did not answer");
  }
  return std::optional<HandedOver>{HandedOver{}};
}

}  // namespace

Result<fs::path> instance_socket_path(std::string_view name) {
  fs::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') {
    dir = runtime;
  } else {
    auto fallback = private_fallback_dir();
    if (!fallback.ok()) return std::move(fallback).error();
    dir = *fallback;
  }
  fs::path path = dir / (std::string(name) + ".sock");
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return Error("the socket path " + path.string() + " is too long");
  return path;
}

// The source gives up both descriptor and path, so its destructor does nothing. Otherwise the
// temporary that claim_instance moves into its result would close the socket and unlink its file.
InstanceServer::InstanceServer(InstanceServer&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {
  o.path_.clear();
}

InstanceServer::~InstanceServer() {
  if (fd_ < 0) return;
  ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

// {"zof"} takes 4 + 4 + 4 + 3 = 15 bytes. Lengths aren't checked here but by read_handover.
std::string encode_handover(std::span<const std::string> argv) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(argv.size()));
  for (const std::string& a : argv) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  return out;
}

Result<std::variant<InstanceServer, HandedOver>> claim_instance(const fs::path& socket,
                                                                std::span<const std::string> argv,
                                                                std::chrono::milliseconds answer_limit) {
  sockaddr_un addr{};
  if (!fill_address(socket, addr)) return Error("the socket path " + socket.string() + " is too long");
  // Arguments past the 64th are dropped, since read_handover refuses the whole hand-over when the
  // count is higher.
  if (argv.size() > kMaxHandoverArgs) argv = argv.first(kMaxHandoverArgs);

  // Two launches at once must not both decide they are first: the check and
  // the bind happen under a lock file beside the socket.
  const fs::path lock_path = socket.string() + ".lock";
  // O_CLOEXEC matters for the lock as well: a child that inherited the descriptor would keep the
  // flock held. O_NOFOLLOW makes the open fail if the lock path is a symbolic link.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return Error("cannot open " + lock_path.string() + ": " + errno_text(errno));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Error("cannot lock " + lock_path.string() + ": " + errno_text(errno));
  }

  // Still under the lock, so a further launch waits at flock until this one has its answer.
  // read_handover and acknowledge_handover don't take the lock, so the server can answer
  // meanwhile.
  auto handed = try_hand_over(addr, argv, answer_limit);
  if (!handed.ok()) return std::move(handed).error();
  if (*handed) return std::variant<InstanceServer, HandedOver>{HandedOver{}};

  // Nobody answers: a socket file left here is stale.
  ::unlink(socket.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Error("cannot create a socket: " + errno_text(errno));
  // bind creates the file with 0777 less the mask, here 0700, so other users can't connect even
  // before the chmod. The mask belongs to the whole process and is put back straight away.
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return Error("cannot listen on " + socket.string() + ": " + errno_text(bind_errno));
  ::chmod(socket.c_str(), 0600);
  if (::listen(fd.get(), 8) != 0) {
    ::unlink(socket.c_str());
    return Error("cannot listen on " + socket.string() + ": " + errno_text(errno));
  }
  return std::variant<InstanceServer, HandedOver>{InstanceServer(fd.release(), socket)};
}

// The caller still owns conn afterwards and has to keep it open, since the answer goes back over
// it. A single deadline spans the header and the arguments.
Result<std::vector<std::string>> read_handover(int conn, std::chrono::milliseconds limit) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    return Error("a hand-over from another user was refused");
  }
  const auto deadline = Clock::now() + limit;
  unsigned char head[8];
  if (auto got = read_exact(conn, head, sizeof head, deadline); !got.ok()) return std::move(got).error();
  if (std::string_view(reinterpret_cast<const char*>(head), 4) != kMagic) return Error("not a zof hand-over");
  const std::uint32_t count = get_u32(head + 4);
  if (count > kMaxHandoverArgs) return Error("too many arguments in a hand-over");
  std::vector<std::string> args;
  std::size_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    unsigned char size_bytes[4];
    if (auto got = read_exact(conn, size_bytes, 4, deadline); !got.ok()) return std::move(got).error();
    const std::uint32_t size = get_u32(size_bytes);
    total += size;
    // Checked before the string is allocated, so a false length can't claim gigabytes. Four
    // arguments of 65536 bytes reach the total of 262144 exactly and pass; one more byte in a
    // fifth is refused.
    if (size > kMaxHandoverArg || total > kMaxHandoverBytes) return Error("a hand-over argument is too long");
    std::string arg(size, '\0');
    if (auto got = read_exact(conn, arg.data(), size, deadline); !got.ok()) return std::move(got).error();
    args.push_back(std::move(arg));
  }
  return args;
}

void acknowledge_handover(int conn) {
  (void)write_all(conn, "k", Clock::now() + std::chrono::milliseconds(500));
}

}  // namespace zof::shell
