// Dialling an endpoint whose address list holds addresses that lead
// elsewhere: somebody else's endpoint, an endpoint that refuses, the dialler
// itself. Such a candidate must not end the dial while another way remains.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>

#include "net/test_util.hpp"

namespace zof::net {
namespace {

using namespace test;

int loopback_udp_socket(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  *port = ntohs(sin.sin_port);
  return fd;
}

// Forwards UDP between one client and `target` on loopback, holding every
// datagram back by `delay`: a far-away sender whose answers arrive after
// those of anything close by.
class DelayedForwarder {
 public:
  DelayedForwarder(std::uint16_t target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    front_ = loopback_udp_socket(&port_);
    std::uint16_t unused = 0;
    back_ = loopback_udp_socket(&unused);
    thread_ = std::thread([this] { loop(); });
  }
  ~DelayedForwarder() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  SocketAddr addr() const { return SocketAddr::v4({127, 0, 0, 1}, port_); }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    bool to_target;
    std::vector<std::uint8_t> data;
  };

  void loop() {
    std::deque<Held> held;
    sockaddr_in client{};
    bool have_client = false;
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      ::poll(fds, 2, 2);
      const auto now = std::chrono::steady_clock::now();
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof client;
        const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
        have_client = true;
        if (n > 0) held.push_back({now + delay_, true, {buf.begin(), buf.begin() + n}});
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n > 0) held.push_back({now + delay_, false, {buf.begin(), buf.begin() + n}});
      }
      while (!held.empty() && held.front().due <= now) {
        const Held& h = held.front();
        if (h.to_target) {
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          to.sin_port = htons(target_);
          ::sendto(back_, h.data.data(), h.data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else if (have_client) {
          ::sendto(front_, h.data.data(), h.data.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
        }
        held.pop_front();
      }
    }
  }

  std::uint16_t target_;
  std::chrono::milliseconds delay_;
  int front_ = -1, back_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

SocketAddr only_address(const Endpoint& ep) { return loopback_addr(ep).direct_addresses.at(0); }

TEST(Dial, ACandidateThatAnswersWronglyDoesNotEndTheDial) {
  Runtime rt(2);
  enum class Wrong { OtherIdentity, Refusal, TheDiallerItself };
  const struct {
    const char* what;
    Wrong wrong;
  } cases[] = {
      {"another endpoint that accepts the ALPN", Wrong::OtherIdentity},
      {"an endpoint that refuses every connection", Wrong::Refusal},
      {"the dialler's own endpoint, accepting", Wrong::TheDiallerItself},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = bind_or_die(rt, config({"t"}));
    auto client = bind_or_die(rt, config({"t"}));
    auto other = bind_or_die(rt, config({"t"}));
    SocketAddr wrong = only_address(*other);
    if (c.wrong == Wrong::OtherIdentity) other->start_accepting();
    if (c.wrong == Wrong::TheDiallerItself) {
      client->start_accepting();
      wrong = only_address(*client);
    }
    // The real sender answers 40 ms later than the wrong address, so the
    // wrong answer is always the first one the dialler sees.
    DelayedForwarder far(only_address(*server).port, std::chrono::milliseconds(40));
    EndpointAddr ticket{server->id(), std::nullopt, {wrong, far.addr()}};

    auto accepted = spawn(rt.executor(), server->accept());
    auto conn = run(rt, client->connect(ticket, "t", 5s));
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    EXPECT_EQ(conn->remote_id(), server->id());
    auto in = run_next(rt, accepted);
    ASSERT_TRUE(in.has_value());
    ASSERT_TRUE(in->ok()) << in->error().to_string();
    EXPECT_EQ((*in)->remote_id(), client->id());
    close_all(rt, {server, client, other});
  }
}

TEST(Dial, WithOnlyWrongCandidatesTheDialFailsAtOnce) {
  Runtime rt(2);
  auto server = bind_or_die(rt, config({"t"}));
  auto client = bind_or_die(rt, config({"t"}));
  auto refusing = bind_or_die(rt, config({"t"}));
  auto imposter = bind_or_die(rt, config({"t"}));
  imposter->start_accepting();

  // Its own address is never dialled: with nothing else there is no way.
  auto self_only = run(rt, client->connect(EndpointAddr{server->id(), std::nullopt, {only_address(*client)}}, "t", 5s));
  ASSERT_FALSE(self_only.ok());
  EXPECT_NE(self_only.error().to_string().find("no address to reach"), std::string::npos)
      << self_only.error().to_string();

  // Every candidate fails for a reason of its own; the dial ends with the
  // last failure, long before its limit.
  const auto start = std::chrono::steady_clock::now();
  auto all_wrong = run(rt, client->connect(
                               EndpointAddr{server->id(), std::nullopt, {only_address(*refusing), only_address(*imposter)}},
                               "t", 20s));
  ASSERT_FALSE(all_wrong.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(all_wrong.error().to_string().find("handshake with"), std::string::npos) << all_wrong.error().to_string();
  close_all(rt, {server, client, refusing, imposter});
}

}  // namespace
}  // namespace zof::net
