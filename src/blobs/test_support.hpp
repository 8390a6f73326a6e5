// Helpers shared by the blob protocol's tests: a serving and a fetching
// endpoint on loopback, each with a store in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "blobs/fetch.hpp"
#include "blobs/server.hpp"
#include "net/test_util.hpp"
#include "store/test_support.hpp"

namespace zof::blobs::testing {

using namespace std::chrono_literals;
using net::test::run;
using store::testing::TempDir;

// Writes `size` bytes of a fixed-seed pseudo-random stream to `path` in
// pieces, so that large files need little memory.
inline void write_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> piece(1u << 17);  // 1 MiB
  for (std::uint64_t left = size; left > 0;) {
    for (auto& v : piece) v = rng();
    const std::uint64_t n = std::min<std::uint64_t>(left, piece.size() * 8);
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// True when the store's complete blob has exactly the bytes of `path`.
inline ::testing::AssertionResult same_content(const store::Store& s, const blake3::Hash& hash,
                                               const std::filesystem::path& path) {
  auto reader = s.open_reader(hash);
  if (!reader.ok()) return ::testing::AssertionFailure() << reader.error().to_string();
  const auto file_size = std::filesystem::file_size(path);
  if (reader->size() != file_size) {
    return ::testing::AssertionFailure() << "size " << reader->size() << ", file has " << file_size;
  }
  std::ifstream in(path, std::ios::binary);
  Bytes want(4u << 20), got(4u << 20);
  for (std::uint64_t at = 0; at < file_size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want.size(), file_size - at));
    in.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(n));
    if (auto r = reader->read_at(at, std::span(got).first(n)); !r.ok()) {
      return ::testing::AssertionFailure() << r.error().to_string();
    }
    if (std::memcmp(want.data(), got.data(), n) != 0) {
      return ::testing::AssertionFailure() << "content differs in the 4 MiB piece at " << at;
    }
    at += n;
  }
  return ::testing::AssertionSuccess();
}

// What a fetch through the item queue yielded.
struct Collected {
  std::vector<std::uint64_t> progress;
  std::optional<FetchDone> done;
  std::optional<Error> error;
  bool ended_without_final = false;
};

// Reads every item of a fetch; `on_progress` may act on the way (e.g. cut
// the connection).
inline Task<Collected> collect(QueueReceiver<FetchItem> rx, std::function<void(std::uint64_t)> on_progress = {}) {
  Collected c;
  for (;;) {
    auto item = co_await rx.next();
    if (!item) {
      c.ended_without_final = true;
      co_return c;
    }
    if (auto* p = std::get_if<FetchProgress>(&*item)) {
      c.progress.push_back(p->offset);
      if (on_progress) on_progress(p->offset);
    } else if (auto* d = std::get_if<FetchDone>(&*item)) {
      c.done = *d;
      co_return c;
    } else {
      c.error = std::get<FetchError>(*item).error;
      co_return c;
    }
  }
}

// One store, one endpoint: a peer of a test.
struct Peer {
  TempDir dir;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<net::Endpoint> endpoint;
};

class Lab {
 public:
  Lab() : rt_(2) {}
  ~Lab() { stop(); }

  Runtime& rt() { return rt_; }

  Peer& make_peer(std::vector<std::string> alpns) {
    auto& p = peers_.emplace_back(std::make_unique<Peer>());
    auto s = store::Store::open(p->dir.path() / "store");
    if (!s.ok()) {
      ADD_FAILURE() << s.error().to_string();
      std::abort();
    }
    p->store = std::move(s).value();
    p->endpoint = net::test::bind_or_die(rt_, net::test::config(std::move(alpns)));
    endpoints_.push_back(p->endpoint);
    return *p;
  }

  // A peer that serves its store with serve_connection, logging requests.
  Peer& make_server() {
    Peer& p = make_peer({std::string(kAlpn)});
    ServeOptions o;
    o.on_request = [this](const RequestLog& log) {
      std::lock_guard lock(mu_);
      logs_.push_back(log);
    };
    routers_.push_back(net::Router::start(p.endpoint, {{std::string(kAlpn), make_handler(p.store, o)}}));
    return p;
  }

  // A peer that answers with a handler of the test's own.
  Peer& make_server(net::Router::Handler handler) {
    Peer& p = make_peer({std::string(kAlpn)});
    routers_.push_back(net::Router::start(p.endpoint, {{std::string(kAlpn), std::move(handler)}}));
    return p;
  }

  net::Connection connect(const Peer& from, const Peer& to) {
    auto c = run(rt_, from.endpoint->connect(net::test::loopback_addr(*to.endpoint), std::string(kAlpn), 10s));
    if (!c.ok()) {
      ADD_FAILURE() << c.error().to_string();
      std::abort();
    }
    return std::move(c).value();
  }

  // Requests the serving side has finished so far.
  std::vector<RequestLog> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // The logs once at least `count` requests have finished on the serving
  // side, waiting up to 5 s: a request is logged after its last byte went to
  // QUIC, so the client can hold the whole answer before the server's
  // coroutine gets that far.
  std::vector<RequestLog> logs_after(std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (logs_.size() >= count) return logs_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return logs();
  }
  void clear_logs() {
    std::lock_guard lock(mu_);
    logs_.clear();
  }

  void stop() {
    for (auto& r : routers_) (void)run(rt_, r->shutdown(5s));
    routers_.clear();
    for (auto& ep : endpoints_) {
      run(rt_, [](std::shared_ptr<net::Endpoint> e) -> Task<bool> {
        co_await e->close(2s);
        co_return true;
      }(ep));
    }
    endpoints_.clear();
    for (auto& p : peers_) {
      if (p->store) (void)p->store->shutdown();
    }
    peers_.clear();
  }

 private:
  Runtime rt_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<std::shared_ptr<net::Router>> routers_;
  std::vector<std::shared_ptr<net::Endpoint>> endpoints_;
  std::mutex mu_;
  std::vector<RequestLog> logs_;
};

// Where the bytes of group g start in the response to a request for every
// group of a blob of `size` bytes.
inline std::uint64_t group_position(std::uint64_t size, std::uint64_t g) {
  verified::TreeWalk walk(size, verified::effective_ranges(size, verified::ChunkRanges::all()));
  std::uint64_t at = verified::kSizeLen;
  while (auto step = walk.next()) {
    if (!step->is_leaf) {
      at += verified::kPairLen;
    } else {
      if (step->group == g) return at;
      at += step->len;
    }
  }
  return at;
}

}  // namespace zof::blobs::testing
