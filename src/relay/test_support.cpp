/*
 * Runs the real relay binary as a child process and gives tests the means to talk to it over
 * loopback. Throwaway certificates come from the openssl command line. The child's stderr is
 * collected line by line on a thread, and the relay's ports, readiness and status are all learned
 * from those lines. A blocking TLS client speaks the HTTP upgrade, the login and single frames,
 * while a small CONNECT proxy and a UDP socket cover the other paths. The shared PKI has to exist
 * before a client TLS context is made, because creating it sets SSL_CERT_FILE for the whole
 * process.
 */
#include "relay/test_support.hpp"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/diag.hpp"

#ifndef ZOF_RELAY_BINARY
#error "ZOF_RELAY_BINARY must name the zof-relay executable"
#endif

namespace zof::relay::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The command goes through the shell with its output discarded, so names and paths pasted into it
// must hold no spaces or shell characters.
void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + cmd);
  }
}

}  // namespace


// The CA files are named after name, so two CAs in one directory need different names, and no leaf
// may be issued under the CA's own name or it would overwrite them.
TestPki::TestPki(const std::string& dir, const std::string& name) : dir_(dir) {
  ca_cert_ = dir + "/" + name + ".pem";
  ca_key_ = dir + "/" + name + ".key";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=zof test " +
      name + "' -keyout " + ca_key_ + " -out " + ca_cert_);
}

TestPki::Leaf TestPki::issue(const std::string& name, const std::string& san) const {
  Leaf l{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  std::string csr = dir_ + "/" + name + ".csr", ext = dir_ + "/" + name + ".ext";
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + name + "' -keyout " +
      l.key + " -out " + csr);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  run("openssl x509 -req -days 2 -in " + csr + " -CA " + ca_cert_ + " -CAkey " + ca_key_ +
      " -CAcreateserial -out " + l.cert + " -extfile " + ext);
  return l;
}

// Built on the first call and kept until the process exits. The second static runs its initializer
// once, after pki is complete, so every caller returns with SSL_CERT_FILE already pointing at this
// CA.
SharedPki& SharedPki::get() {
  static SharedPki pki;
  static bool env_set = [] {
    ::setenv("SSL_CERT_FILE", pki.pki.ca_file().c_str(), 1);
    return true;
  }();
  (void)env_set;
  return pki;
}

// Returns only after the relay has printed its listening line, so port_ is valid in every
// constructed object. A failed start throws.
RelayProcess::RelayProcess(std::vector<std::string> extra, std::uint16_t port,
                           std::optional<TestPki::Leaf> leaf) {
  auto& pki = SharedPki::get();
  TestPki::Leaf cert = leaf.value_or(pki.server);
  std::vector<std::string> args = {ZOF_RELAY_BINARY, "--listen", "127.0.0.1:" + std::to_string(port),
                                   "--cert", cert.cert, "--key", cert.key};
  // Tests run side by side: address discovery takes free ports unless a
  // test asks for something else.
  const bool own_addr = std::find(extra.begin(), extra.end(), "--addr-discovery") != extra.end();
  if (!own_addr) {
    args.push_back("--addr-discovery");
    args.push_back("0,0");
  }
  args.insert(args.end(), extra.begin(), extra.end());
  int fds[2];
  // Both pipe ends close on exec. The copy that dup2 puts on stderr does not inherit that flag, so
  // stderr is the only write end the relay keeps.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The relay must not outlive a test process that dies.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(fds[1], STDERR_FILENO);
    // The pointers refer to the strings in args, which live until execv replaces the process. If
    // execv fails the child exits with 127, the pipe closes and the parent sees end of file
    // instead of a listening line.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now; while it stayed open, read would never report end of
  // file and the reader thread could not finish.
  err_fd_ = fds[0];
  // Splits the stream into lines: after reading "ab\ncd" it stores "ab" and keeps "cd" until its
  // newline arrives. An unfinished last line is dropped at end of file.
  reader_ = std::thread([this] {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = partial.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(partial.substr(0, pos));
        partial.erase(0, pos + 1);
        cv_.notify_all();
      }
    }
    // eof_ changes under mu_, so a waiter cannot miss it between checking the flag and going to
    // sleep.
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  });
  auto line = wait_line([](const std::string& l) { return l.rfind("zof-relay: listening on ", 0) == 0; });
  // The destructor does not run when a constructor throws, and destroying a joinable thread would
  // terminate the test, so the child, the thread and the descriptor are all cleaned up here.
  if (!line) {
    ::kill(pid_, SIGKILL);
    wait_exit();
    reader_.join();
    ::close(err_fd_);
    err_fd_ = -1;
    throw std::runtime_error("zof-relay did not start");
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  constexpr std::string_view kAddrLine = "zof-relay: address discovery on UDP ports ";
  // This line is optional: without it addr_ports_ stays empty after a wait of up to 2 s. For
  // "4001,4002" the first pass takes 4001 and removes five characters; the second finds no comma,
  // takes 4002 and stops.
  if (auto addr = wait_line([&](const std::string& l) { return l.rfind(kAddrLine, 0) == 0; }, 2s)) {
    std::string_view rest = std::string_view(*addr).substr(kAddrLine.size());
    while (!rest.empty()) {
      auto comma = rest.find(',');
      addr_ports_.push_back(static_cast<std::uint16_t>(std::stoi(std::string(rest.substr(0, comma)))));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// The order matters: the reader thread ends only when the relay's end of the pipe is closed, so
// the child is killed before the join, and the descriptor is closed only once no thread reads it.
RelayProcess::~RelayProcess() {
  if (!exit_status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_exit();
  }
  if (reader_.joinable()) reader_.join();
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Once the child has been reaped its pid may belong to another process, so nothing is sent then.
void RelayProcess::signal(int sig) {
  if (!exit_status_) ::kill(pid_, sig);
}

// Gives nullopt if the relay still runs at the limit. The status is cached because a child can be
// reaped only once. Death by a signal is reported as the shell does: SIGKILL, number 9, gives 137.
std::optional<int> RelayProcess::wait_exit(std::chrono::milliseconds limit) {
  if (exit_status_) return exit_status_;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Its last lines may still be in the pipe: wait until they are read.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 5s, [this] { return eof_; });
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Looks at lines from index skip on, old ones included, then waits for more. pred runs with mu_
// held, so it must not call lines() or anything else that takes that lock.
std::optional<std::string> RelayProcess::wait_line(const std::function<bool(const std::string&)>& pred,
                                                   std::chrono::milliseconds limit, std::size_t skip) {
  std::unique_lock lock(mu_);
  std::size_t i = skip;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (; i < lines_.size(); ++i) {
      if (pred(lines_[i])) return lines_[i];
    }
    if (eof_) return std::nullopt;
    // A line can arrive just as the wait times out. Then i is below the size and the loop scans
    // once more before giving up.
    if (cv_.wait_until(lock, end) == std::cv_status::timeout && i == lines_.size()) return std::nullopt;
  }
}

std::vector<std::string> RelayProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// The lines are counted before the signal is sent, so an earlier status line cannot be taken for
// the answer: with 5 lines present the search starts at index 5. The result is empty if no answer
// comes within 10 s.
std::string RelayProcess::status_now() {
  std::size_t before = lines().size();
  signal(SIGUSR1);
  auto l = wait_line([](const std::string& s) { return s.rfind("zof-relay: status ", 0) == 0; }, 10s, before);
  return l.value_or("");
}

// The leading space and the equals sign make the name match whole: for name "a", " a=12 b=3" gives
// 12, while " aa=1" does not match. A missing field or one without leading digits throws.
std::uint64_t status_field(const std::string& line, const std::string& name) {
  // (No std::regex: libstdc++ 12's regex trips -Wmaybe-uninitialized under the sanitizers.)
  std::string key = " " + name + "=";
  auto pos = line.find(key);
  if (pos == std::string::npos) throw std::runtime_error("no " + name + " in: " + line);
  pos += key.size();
  auto end = line.find_first_not_of("0123456789", pos);
  std::string digits = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  if (digits.empty()) throw std::runtime_error("no number for " + name + " in: " + line);
  return std::stoull(digits);
}

KeyPair KeyPair::generate() {
  // A positive result only means that the library was already initialized.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  KeyPair kp;
  crypto_sign_keypair(kp.id.data(), kp.secret.data());
  return kp;
}

Signature KeyPair::sign(ByteSpan message) const {
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret.data());
  return sig;
}

// The lambda holds its own copy of the key pair, so the signer may outlive this object.
Signer KeyPair::signer() const {
  return [kp = *this](ByteSpan m) { return kp.sign(m); };
}

// Connecting and the handshake block and throw on failure; read_timeout applies only to the later
// reads.
RawConn::RawConn(std::uint16_t port, std::chrono::milliseconds read_timeout) {
  SharedPki::get();
  tls_ = make_client_tls().value();
  stream_ = std::make_unique<TlsStream>(io_, *tls_);
  stream_->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  read_timeout_ = read_timeout;
  if (!prepare_client_stream(*stream_, "127.0.0.1").ok()) throw std::runtime_error("tls setup");
  stream_->handshake(asio::ssl::stream_base::client);
}

// Closes the TCP socket without a TLS shutdown, so the relay sees the stream cut off. The error
// code keeps the destructor from throwing.
RawConn::~RawConn() {
  boost::system::error_code ec;
  stream_->next_layer().close(ec);
}

// Reads until the stream ends, fails or times out, and returns what came. If the server keeps the
// connection open, the call lasts until a read times out.
std::string RawConn::http(const std::string& head) {
  write(as_bytes(head));
  std::string out;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = read_some(buf, sizeof buf, ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

bool RawConn::upgrade(const std::string& request) {
  write(as_bytes(request));
  // Read the response head byte by byte so no frame bytes are consumed.
  std::string head;
  char c;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    boost::system::error_code ec;
    if (read_some(&c, 1, ec) != 1) return false;
    head += c;
  }
  return head.rfind("HTTP/1.1 101 ", 0) == 0;
}

Challenge RawConn::read_challenge() {
  auto f = read_frame();
  if (!f || f->first != FrameType::Challenge) throw std::runtime_error("no challenge");
  return parse_challenge(f->second).value();
}

Bytes RawConn::exporter() { return tls_exporter(*stream_).value(); }
Bytes RawConn::exporter(std::string_view label) { return tls_exporter(*stream_, label).value(); }

// Needs a completed upgrade. The signature covers the challenge, this TLS session's exporter value
// and the id, which ties it to this one connection.
bool RawConn::login(const KeyPair& kp) {
  Challenge ch = read_challenge();
  Bytes exp = exporter();
  write(encode_auth(kp.id, kp.sign(auth_message(ch, exp, kp.id))));
  auto f = read_frame();
  return f && f->first == FrameType::AuthOk;
}

std::size_t RawConn::read_some(void* data, std::size_t size, boost::system::error_code& ec) {
  // Blocking reads cannot time out through Asio, so run one asynchronous
  // read for at most the read time-out.
  std::size_t got = 0;
  bool done = false;
  stream_->async_read_some(asio::buffer(data, size), [&](boost::system::error_code e, std::size_t n) {
    ec = e;
    got = n;
    done = true;
  });
  // A context that ran out of work stays stopped, and run_for would return at once without this
  // restart.
  io_.restart();
  io_.run_for(read_timeout_);
  // The handler refers to locals and to the caller's buffer, so it must have finished before
  // returning. Closing the socket makes the pending read complete, and run() then delivers it.
  // After a timeout the connection is unusable.
  if (!done) {
    boost::system::error_code ignored;
    stream_->next_layer().close(ignored);
    io_.restart();
    io_.run();
    ec = asio::error::timed_out;
  }
  return got;
}

void RawConn::write(ByteSpan bytes) { asio::write(*stream_, asio::buffer(bytes.data(), bytes.size())); }

// Serves frames already buffered before touching the socket, so several frames from one read come
// out one per call. The payload is copied so that the result does not depend on the reader's
// buffer.
std::optional<std::pair<FrameType, Bytes>> RawConn::read_frame() {
  for (;;) {
    auto f = reader_.next();
    if (!f.ok()) throw std::runtime_error(f.error().to_string());
    if (*f && (*f)->type == FrameType::AddrInfo) {
      // Said once after the login; kept aside so that tests see the frames
      // they are about.
      addr_ports_ = parse_addr_ports((*f)->payload).value();
      continue;
    }
    if (*f) return std::make_pair((*f)->type, Bytes((*f)->payload.begin(), (*f)->payload.end()));
    // Checked after the reader, so whole frames that arrived before the stream ended are still
    // returned.
    if (eof_) return std::nullopt;
    auto dst = reader_.prepare(16384);
    boost::system::error_code ec;
    std::size_t n = read_some(dst.data(), dst.size(), ec);
    reader_.commit(n);
    if (ec) {
      eof_ = true;
      if (n == 0) return std::nullopt;
    }
  }
}

// Drops other frames on the way, but answers each ping with its own value so that the connection
// stays alive. The time limit applies to each read, not to the whole call.
std::optional<Bytes> RawConn::read_until(FrameType t) {
  for (;;) {
    auto f = read_frame();
    if (!f) return std::nullopt;
    if (f->first == t) return f->second;
    if (f->first == FrameType::Ping) write(encode_ping(FrameType::Pong, parse_ping(f->second).value()));
  }
}

// Discards the remaining frames. A read timeout counts as the end too, since read_frame sets eof_
// on any read error.
bool RawConn::at_eof() {
  while (read_frame()) {
  }
  return eof_;
}

ConnectProxy::ConnectProxy(std::optional<std::string> credentials)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      credentials_(std::move(credentials)) {
  port_ = acceptor_.local_endpoint().port();
  // Only this thread adds to threads_, and the destructor joins it before walking the list, so the
  // list needs no lock.
  acceptor_thread_ = std::thread([this] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      threads_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  });
}

// stop_ is set before the poke, so the accept that it wakes sees the flag and returns. Tunnel
// threads notice it at their next poll, within about 100 ms.
ConnectProxy::~ConnectProxy() {
  stop_ = true;
  // Wake the blocking accept with a connection of our own.
  {
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  acceptor_thread_.join();
  for (auto& t : threads_) t.join();
}

std::string ConnectProxy::last_target() const {
  std::lock_guard lock(mu_);
  return last_target_;
}

void ConnectProxy::serve(tcp::socket client) {
  boost::system::error_code ec;
  std::string head;
  char c;
  // Reading single bytes leaves whatever follows the head in the socket for the tunnel loop.
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    if (client.read_some(asio::buffer(&c, 1), ec) != 1) return;
    head += c;
  }
  // "CONNECT host:port HTTP/1.1\r\n"
  std::string first = head.substr(0, head.find("\r\n"));
  std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  std::string target = sp1 == std::string::npos || sp2 <= sp1 ? "" : first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t colon = target.rfind(':');
  if (first.rfind("CONNECT ", 0) != 0 || first.substr(sp2 + 1) != "HTTP/1.1" || colon == std::string::npos ||
      colon + 1 == target.size() || target.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
    asio::write(client, asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")), ec);
    return;
  }
  std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  {
    // Recorded before the credentials are checked, so a refused request sets it as well.
    std::lock_guard lock(mu_);
    last_target_ = host + ":" + port;
  }
  if (credentials_) {
    std::string want = "Proxy-Authorization: Basic " + *credentials_ + "\r\n";
    if (head.find(want) == std::string::npos) {
      ++refused_;
      asio::write(client,
                  asio::buffer(std::string("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                           "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n")),
                  ec);
      return;
    }
  }
  tcp::socket up(io_);
  // The host must be an IP address: make_address looks up no names and throws on anything else.
  up.connect(tcp::endpoint(asio::ip::make_address(host), static_cast<std::uint16_t>(std::stoi(port))), ec);
  if (ec) {
    asio::write(client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")), ec);
    return;
  }
  // Counted before the reply is sent, so a client that has read the 200 finds itself included.
  ++connects_;
  asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
  pollfd fds[2] = {{client.native_handle(), POLLIN, 0}, {up.native_handle(), POLLIN, 0}};
  char buf[16384];
  while (!stop_) {
    int r = ::poll(fds, 2, 100);
    if (r < 0) return;
    // Bytes read from side i go to side 1 - i. End of file or an error on either side ends the
    // whole tunnel, so a half-closed connection is not kept going.
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      ssize_t off = 0;
      // A write may take only part of the data, so the rest is sent from off onwards.
      while (off < n) {
        ssize_t w = ::write(fds[1 - i].fd, buf + off, static_cast<std::size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
  }
}

// pred is tested before the clock, so it runs at least once even with a limit of zero.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

UdpPeer::UdpPeer()
    : socket_(std::make_unique<boost::asio::ip::udp::socket>(
          io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))) {}

UdpPeer::~UdpPeer() = default;

SocketAddr UdpPeer::local() const {
  auto ep = socket_->local_endpoint();
  return SocketAddr::v4(ep.address().to_v4().to_bytes(), ep.port());
}

void UdpPeer::send(ByteSpan d, std::uint16_t port) {
  socket_->send_to(boost::asio::buffer(d.data(), d.size()),
                   boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
}

// An empty datagram gives an empty value, not nullopt, and one longer than 2048 bytes is cut to
// that size.
std::optional<Bytes> UdpPeer::receive(std::chrono::milliseconds limit) {
  Bytes buf(2048);
  std::optional<Bytes> out;
  boost::asio::ip::udp::endpoint from;
  socket_->async_receive_from(boost::asio::buffer(buf), from, [&](boost::system::error_code ec, std::size_t n) {
    if (!ec) out = Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  });
  io_.restart();
  io_.run_for(limit);
  if (!out) {
    // The pending handler refers to buf, from and out, so it is cancelled and run to completion
    // before these locals go away.
    socket_->cancel();
    io_.restart();
    io_.run();
  }
  return out;
}

}  // namespace zof::relay::test
