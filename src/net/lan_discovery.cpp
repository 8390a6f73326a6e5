/*
 * Finds endpoints on the local link by multicasting signed address records and queries for them
 * over one UDP socket. The factory opens the socket, then starts a read loop; publish(), lookup()
 * and stop() post their work to the same strand, so the shared state needs no lock. Incoming
 * queries for our id trigger an announce, while incoming announces are matched against the pending
 * lookups, verified and pushed to their senders. Timers repeat announces and queries and end
 * lookups at their deadline.
 */
#include "net/lan_discovery.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <map>

#include "base/diag.hpp"
#include "net/udp_batch.hpp"

namespace zof::net {
namespace {

constexpr std::array<std::uint8_t, 8> kLanMagic{'z', 'o', 'f', '-', 'l', 'a', 'n', '1'};
constexpr std::size_t kMaxLanMessage = kLanMagic.size() + 1 + kMaxRecordSize;
// A lookup asks again after these delays (datagrams get lost).
constexpr std::array<std::chrono::milliseconds, 3> kQueryAt{std::chrono::milliseconds(0),
                                                            std::chrono::milliseconds(300),
                                                            std::chrono::milliseconds(1000)};

using asio::ip::udp;

asio::ip::address_v4 to_asio(const SocketAddr& a) {
  return asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
}

// The IPv4 addresses of the interfaces that are up and can multicast.
std::vector<asio::ip::address_v4> multicast_interfaces() {
  std::vector<asio::ip::address_v4> out;
  for (const auto& i : interface_addresses()) {
    if (i.addr.is_v4() && i.multicast && !i.loopback) out.push_back(to_asio(i.addr));
  }
  return out;
}

// Must be owned by a shared_ptr before start(), publish(), lookup() or stop() runs, since each
// calls shared_from_this().
class LanDiscovery : public AddressLookup, public std::enable_shared_from_this<LanDiscovery> {
 public:
  LanDiscovery(AddressLookupContext ctx, LanDiscoveryOptions options)
      : strand_(asio::make_strand(ctx.executor)),
        identity_(std::move(ctx.identity)),
        options_(options),
        socket_(strand_),
        announce_timer_(strand_) {}

  // Runs before the read loop exists, so it may touch the socket without going through the strand.
  Status open() {
    boost::system::error_code ec;
    socket_.open(udp::v4(), ec);
    if (ec) return Error("LAN discovery socket: " + ec.message());
    // Address and port reuse only take effect if set before bind.
    socket_.set_option(udp::socket::reuse_address(true), ec);
    // Other programs (an mDNS responder, another zof) listen on the port too.
    const int one = 1;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    socket_.bind(udp::endpoint(asio::ip::address_v4::any(), options_.port), ec);
    if (ec) return Error("LAN discovery: bind UDP port " + std::to_string(options_.port) + ": " + ec.message());
    // One hop keeps the datagrams on the local link. Loopback lets other processes on this host
    // hear them, and also brings our own back to us.
    socket_.set_option(asio::ip::multicast::hops(1), ec);
    socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
    const auto group = to_asio(options_.group);
    interfaces_ = multicast_interfaces();
    bool joined = false;
    // One successful join is enough. If none works, or the interface list is empty, the system's
    // default interface is tried and its failure is final.
    for (const auto& itf : interfaces_) {
      socket_.set_option(asio::ip::multicast::join_group(group, itf), ec);
      joined = joined || !ec;
    }
    if (!joined) {
      socket_.set_option(asio::ip::multicast::join_group(group), ec);
      if (ec) return Error("LAN discovery: no interface joins the group: " + ec.message());
    }
    return ok();
  }

  void start() {
    // The loop holds a shared_ptr, so the object lives at least until stop() closes the socket and
    // the pending receive ends.
    asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
  }

  void publish(const EndpointAddr& self) override {
    asio::post(strand_, [me = shared_from_this(), self] {
      if (me->stopped_) return;
      me->published_ = self;
      me->announce();
      me->arm_announce();
    });
  }

  void lookup(const EndpointId& id, Duration limit, QueueSender<EndpointAddr> answers) override {
    asio::post(strand_, [me = shared_from_this(), id, limit, answers = std::move(answers)]() mutable {
      if (me->stopped_) return;
      const auto deadline = std::chrono::steady_clock::now() + limit;
      // Several lookups of the same id share one map entry, each with its own sender and deadline.
      me->pending_[id].push_back(Pending{std::move(answers), deadline});
      for (auto at : kQueryAt) {
        // With a limit of 500 ms, queries go out at 0 and 300 ms and the one at 1000 ms is
        // skipped.
        if (at >= limit) break;
        // The handler captures its own timer, which would otherwise be destroyed here and cancel
        // the wait.
        auto t = std::make_shared<asio::steady_timer>(me->strand_, at);
        t->async_wait([me, t, id](boost::system::error_code ec) {
          if (!ec && !me->stopped_ && me->pending_.count(id) != 0) me->send_all(encode_lan_query(id));
        });
      }
      // The lookup's end lets go of its sender.
      auto end = std::make_shared<asio::steady_timer>(me->strand_, limit);
      // This timer starts after the deadline was computed, so when it runs out the deadline has
      // passed and expire() removes the entry.
      end->async_wait([me, end, id](boost::system::error_code) { me->expire(id); });
    });
  }

  void stop() override {
    asio::post(strand_, [me = shared_from_this()] {
      // The flag is for work already queued on the strand. Lookup timers are not cancelled; they
      // still run out, then find the flag set or no entry left.
      me->stopped_ = true;
      me->pending_.clear();
      me->announce_timer_.cancel();
      boost::system::error_code ec;
      me->socket_.close(ec);
    });
  }

 private:
  struct Pending {
    QueueSender<EndpointAddr> answers;
    std::chrono::steady_clock::time_point deadline;
  };

  void expire(const EndpointId& id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    const auto now = std::chrono::steady_clock::now();
    // Only overdue entries go. With two 1 s lookups begun at 0 and 0.5 s, the first timer removes
    // the first entry and the second keeps listening.
    std::erase_if(it->second, [&](const Pending& p) { return now >= p.deadline; });
    if (it->second.empty()) pending_.erase(it);
  }

  void arm_announce() {
    // Setting a new expiry cancels the wait still pending, so publishing again restarts the
    // interval instead of adding a second chain of announces.
    announce_timer_.expires_after(kAnnounceInterval);
    // A weak pointer, so that this endlessly renewed timer does not keep the object alive by
    // itself.
    announce_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto me = weak.lock();
      if (ec || !me || me->stopped_) return;
      me->announce();
      me->arm_announce();
    });
  }

  void announce() {
    if (!published_) return;
    // Signed afresh for each announce. A record has a lifetime of 180 s and is repeated every 60
    // s, so a lost datagram or two leaves no gap.
    auto record = sign_record(*identity_, *published_, kLanRecordTtl, std::chrono::system_clock::now());
    if (!record.ok()) return;
    last_announce_ = std::chrono::steady_clock::now();
    send_all(encode_lan_announce(*record));
  }

  // Out of every interface that can multicast (or the default one).
  void send_all(const Bytes& message) {
    const udp::endpoint group(to_asio(options_.group), options_.group.port);
    boost::system::error_code ec;
    if (interfaces_.empty()) {
      socket_.send_to(asio::buffer(message), group, 0, ec);
      return;
    }
    for (const auto& itf : interfaces_) {
      // The outgoing interface is a setting of the socket, not of the datagram, so it is set
      // before each send. An interface that refuses it is skipped and the rest still get the
      // message.
      socket_.set_option(asio::ip::multicast::outbound_interface(itf), ec);
      if (!ec) socket_.send_to(asio::buffer(message), group, 0, ec);
    }
  }

  void on_message(ByteSpan datagram) {
    auto m = parse_lan_message(datagram);
    if (!m.ok()) return;
    if (m->kind == LanMessage::Kind::Query) {
      // The gap counts from any announce, periodic ones included. A query 0.4 s after one gets no
      // reply, but the asker's repeat 1000 ms later falls outside the gap and does.
      if (m->id == identity_->id() && published_ &&
          std::chrono::steady_clock::now() - last_announce_ >= kAnswerGap) {
        announce();
      }
      return;
    }
    // Looked up before verifying, so announces nobody waits for cost no signature check.
    auto it = pending_.find(m->id);
    if (it == pending_.end()) return;  // nobody asked (our own announce, looped back, among them)
    auto record = verify_record(m->record, std::chrono::system_clock::now());
    // The id in m was only peeked from the record, so it must match the id that the verified
    // record carries.
    if (!record.ok() || record->addr.id != m->id) {
      diagf("LAN discovery: refused an announce for ", short_id(m->id), ": ",
            record.ok() ? std::string("another endpoint's record") : record.error().to_string());
      return;
    }
    // The entry stays after an answer, so a lookup may receive several addresses until its
    // deadline.
    for (const auto& p : it->second) p.answers.push(record->addr);
  }

  static Task<void> read_loop(std::shared_ptr<LanDiscovery> me) {
    // The extra byte exposes oversized datagrams: they arrive as kMaxLanMessage + 1 bytes and are
    // refused, rather than being cut to a length that passes.
    std::array<std::uint8_t, kMaxLanMessage + 1> buf{};
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await me->socket_.async_receive_from(asio::buffer(buf), from,
                                                              asio::as_tuple(asio::use_awaitable));
      if (me->stopped_) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        // Other receive errors do not end discovery; the loop waits for the next datagram.
        continue;
      }
      me->on_message(ByteSpan(buf.data(), n));
    }
  }

  // Declared first because members are initialised in declaration order, and the socket and
  // announce timer are built on the strand.
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<const Identity> identity_;
  LanDiscoveryOptions options_;
  udp::socket socket_;
  asio::steady_timer announce_timer_;
  std::vector<asio::ip::address_v4> interfaces_;
  std::optional<EndpointAddr> published_;
  std::chrono::steady_clock::time_point last_announce_{};
  std::map<EndpointId, std::vector<Pending>> pending_;
  bool stopped_ = false;
};

}  // namespace

Bytes encode_lan_announce(ByteSpan record) {
  Bytes out(kLanMagic.begin(), kLanMagic.end());
  out.push_back(static_cast<std::uint8_t>(LanMessage::Kind::Announce));
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

Bytes encode_lan_query(const EndpointId& id) {
  Bytes out(kLanMagic.begin(), kLanMagic.end());
  out.push_back(static_cast<std::uint8_t>(LanMessage::Kind::Query));
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

Result<LanMessage> parse_lan_message(ByteSpan d) {
  // The size test comes first so that the magic comparison and the kind byte at index 8 stay
  // within the datagram.
  if (d.size() < kLanMagic.size() + 1 || d.size() > kMaxLanMessage ||
      !std::equal(kLanMagic.begin(), kLanMagic.end(), d.begin())) {
    return Error("not a LAN discovery message");
  }
  const ByteSpan body = d.subspan(kLanMagic.size() + 1);
  LanMessage m;
  switch (d[kLanMagic.size()]) {
    case 1: {
      ZOF_TRY(m.id, peek_record_id(body));
      m.kind = LanMessage::Kind::Announce;
      m.record.assign(body.begin(), body.end());
      return m;
    }
    case 2:
      // A query is exactly 8 + 1 + 32 = 41 bytes; the check also keeps the copy within m.id.
      if (body.size() != m.id.size()) return Error("LAN discovery query of the wrong size");
      m.kind = LanMessage::Kind::Query;
      std::copy(body.begin(), body.end(), m.id.begin());
      return m;
    default:
      return Error("unknown LAN discovery message");
  }
}

AddressLookupFactory lan_discovery_factory(LanDiscoveryOptions options) {
  return [options](AddressLookupContext ctx) -> Result<std::shared_ptr<AddressLookup>> {
    auto d = std::make_shared<LanDiscovery>(std::move(ctx), options);
    // A failed open is returned to the caller before any read loop has been started.
    ZOF_CHECK(d->open());
    d->start();
    return std::shared_ptr<AddressLookup>(d);
  };
}

}  // namespace zof::net
