#include "relay/record_lookup.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

#include "base/diag.hpp"
#include "net/endpoint_record.hpp"
#include "relay/https_get.hpp"
#include "relay/protocol.hpp"

namespace zof::relay {
namespace {

class RecordLookup : public net::AddressLookup, public std::enable_shared_from_this<RecordLookup> {
 public:
  RecordLookup(net::AddressLookupContext ctx, RecordLookupOptions options)
      : strand_(asio::make_strand(ctx.executor)),
        identity_(std::move(ctx.identity)),
        proxy_(std::move(ctx.proxy_url)),
        options_(std::move(options)),
        timer_(strand_) {
    if (options_.publish_urls.empty()) options_.publish_urls = ctx.relay_urls;
    if (options_.lookup_urls.empty()) options_.lookup_urls = ctx.relay_urls;
  }

  void publish(const net::EndpointAddr& self) override {
    asio::post(strand_, [me = shared_from_this(), self] {
      if (me->stopped_ || me->published_ == self) return;
      me->published_ = self;
      me->publish_now();
    });
  }

  void lookup(const net::EndpointId& id, net::Duration limit, QueueSender<net::EndpointAddr> answers) override {
    asio::post(strand_, [me = shared_from_this(), id, limit, answers = std::move(answers)] {
      if (me->stopped_) return;
      const auto each = std::min<net::Duration>(limit, me->options_.request_limit);
      for (const auto& url : me->options_.lookup_urls) {
        asio::co_spawn(me->strand_, fetch(url, id, me->proxy_, each, answers), asio::detached);
      }
    });
  }

  void stop() override {
    asio::post(strand_, [me = shared_from_this()] {
      me->stopped_ = true;
      me->timer_.cancel();
    });
  }

 private:
  static std::string record_path(const net::EndpointId& id) { return std::string(kRecordsPath) + to_hex(id); }

  static Task<void> fetch(std::string url, net::EndpointId id, std::optional<std::string> proxy, net::Duration limit,
                          QueueSender<net::EndpointAddr> answers) {
    auto getting = https_get(url, record_path(id), proxy, limit, net::kMaxRecordSize);
    auto got = co_await std::move(getting);
    if (!got.ok()) {
      diagf("record lookup at ", url, ": ", got.error().to_string());
      co_return;
    }
    if (got->status != 200) co_return;  // 404: not published there
    auto record = net::verify_record(as_bytes(got->body), std::chrono::system_clock::now());
    if (!record.ok() || record->addr.id != id) {
      diagf("record lookup at ", url, ": refused: ",
            record.ok() ? std::string("another endpoint's record") : record.error().to_string());
      co_return;
    }
    answers.push(std::move(record->addr));
  }

  static Task<void> put(std::string url, std::string path, std::string record, std::optional<std::string> proxy,
                        net::Duration limit) {
    auto putting = https_put(url, std::move(path), std::move(record), std::move(proxy), limit, 256);
    auto done = co_await std::move(putting);
    if (!done.ok()) {
      diagf("record publish at ", url, ": ", done.error().to_string());
    } else if (done->status != 204 && done->status != 409) {
      diagf("record publish at ", url, ": status ", done->status, " ", done->body);
    }
  }

  void publish_now() {
    if (stopped_ || !published_) return;
    auto record = net::sign_record(*identity_, *published_, options_.ttl, std::chrono::system_clock::now());
    if (!record.ok()) {
      diagf("no record to publish: ", record.error().to_string());
      return;
    }
    const std::string body(as_chars(*record));
    for (const auto& url : options_.publish_urls) {
      asio::co_spawn(strand_, put(url, record_path(identity_->id()), body, proxy_, options_.request_limit),
                     asio::detached);
    }
    timer_.expires_after(options_.republish);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto me = weak.lock();
      if (!ec && me) me->publish_now();
    });
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<const net::Identity> identity_;
  std::optional<std::string> proxy_;
  RecordLookupOptions options_;
  asio::steady_timer timer_;
  std::optional<net::EndpointAddr> published_;
  bool stopped_ = false;
};

}  // namespace

net::AddressLookupFactory record_lookup_factory(RecordLookupOptions options) {
  return [options](net::AddressLookupContext ctx) -> Result<std::shared_ptr<net::AddressLookup>> {
    return std::shared_ptr<net::AddressLookup>(std::make_shared<RecordLookup>(std::move(ctx), options));
  };
}

}  // namespace zof::relay
