// Helpers for the sharing tests: a private temporary directory per test (the
// sender workspaces land there), an environment that keeps every endpoint on
// this machine, a capture of the diagnostic lines, and a receiver built from
// the blob protocol's client that downloads a share over loopback.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/share/prepare.hpp"
#include "app/share/serving.hpp"
#include "app/ticket/ticket.hpp"
#include "app/transfer/event.hpp"
#include "blobs/fetch.hpp"
#include "blobs/protocol.hpp"
#include "net/test_util.hpp"
#include "store/collection.hpp"
#include "store/test_support.hpp"
#include "testing/scoped_env.hpp"

namespace zof::share::testing {

using namespace std::chrono_literals;
using net::test::run;
using store::testing::TempDir;
using testkit::ScopedEnv;

// Sends the process's error output into a file while it lives; the lines
// written so far can be read at any time (diagnostic lines come from other
// threads, so tests wait for the line they expect, within a bound).
class StderrCapture {
 public:
  explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
    ::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    ::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    Bytes b = store::testing::read_file(file_);
    return std::string(as_chars(b));
  }
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }
  // Polls until the text holds needle, for at most limit.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = 10s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (contains(needle)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// The workspaces ("zof-send-…") in dir.
inline std::vector<std::filesystem::path> workspaces_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(kWorkspacePrefix, 0) == 0) out.push_back(e.path());
  }
  return out;
}

// A UDP port that was free a moment ago.
inline std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
  return s.local_endpoint().port();
}

// Each test: its own temporary directory (TMPDIR, where the workspaces go),
// a folder for the files to share, relays that cannot be reached (nothing
// leaves the machine; the online wait runs out quickly) and random ports.
class ShareTest : public ::testing::Test {
 protected:
  ShareTest() {
    env.set("TMPDIR", tmp.path().string());
    env.set("ZOF_RELAY_URL", "https://127.0.0.1:1/");
    env.set("ZOF_PORT", "0");
    timings.online_wait = 200ms;
    timings.router_shutdown = 10s;
  }

  // Writes a file below the files folder, creating its parents.
  std::filesystem::path write(const std::string& relative, std::string_view content) {
    const auto p = files.path() / relative;
    std::filesystem::create_directories(p.parent_path());
    store::testing::write_file(p, as_bytes(content));
    return p;
  }

  Result<app::PreparedShare> prepare(const std::filesystem::path& path, TicketKind kind, app::EventSender events) {
    return run(rt, prepare_share(path.string(), kind, std::move(events), timings));
  }

  void teardown(app::ShareHandle handle, net::Duration limit = 10s) {
    run(rt, [](app::ShareHandle h, net::Duration l) -> Task<bool> {
      auto t = teardown_share(std::move(h), l);
      co_await std::move(t);
      co_return true;
    }(std::move(handle), limit));
  }

  TempDir tmp;
  TempDir files;
  TempDir scratch;  // receivers' stores, captured output
  ScopedEnv env;
  ShareTimings timings;
  Runtime rt{2};
};

inline ServedShare& served(const app::ShareHandle& h) { return *dynamic_cast<ServedShare*>(h.get()); }

// The share's endpoint address, loopback addresses only.
inline net::EndpointAddr share_addr(const app::ShareHandle& h) {
  return net::test::loopback_addr(*served(h).router->endpoint());
}

inline Bytes32 root_of(const std::string& ticket_text) {
  auto t = ticket::parse_ticket(ticket_text);
  EXPECT_TRUE(t.ok());
  return t.ok() ? t->hash : Bytes32{};
}

// Every event until the queue closes (bounded: 20 s in all).
inline std::vector<app::TransferEvent> drain(Runtime& rt, app::EventReceiver& rx) {
  std::vector<app::TransferEvent> out;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (rx.closed_and_empty()) return out;
    if (auto e = net::test::run_next(rt, rx)) out.push_back(std::move(*e));
  }
  ADD_FAILURE() << "the share's queue did not close";
  return out;
}

// Events until one satisfies pred (inclusive), at most 10 s per event.
template <class Pred>
std::vector<app::TransferEvent> events_until(Runtime& rt, app::EventReceiver& rx, Pred pred,
                                             std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  std::vector<app::TransferEvent> out;
  for (int i = 0; i < 1000; ++i) {
    auto e = net::test::run_next(rt, rx, limit);
    if (!e) {
      ADD_FAILURE() << "no matching event arrived";
      return out;
    }
    out.push_back(std::move(*e));
    if (pred(out.back())) return out;
  }
  return out;
}

inline std::string event_text(const app::TransferEvent& e) { return json::serialize(app::to_json(e)); }

inline std::vector<std::string> event_texts(const std::vector<app::TransferEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(event_text(e));
  return out;
}

template <class T>
std::size_t count_of(const std::vector<app::TransferEvent>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += std::holds_alternative<T>(e) ? 1 : 0;
  return n;
}

// A receiver on loopback with its own store: enough of a download engine to
// fetch a share's collection and files with the blob protocol's client.
struct Receiver {
  std::shared_ptr<net::Endpoint> endpoint;
  std::shared_ptr<store::Store> store;

  static Receiver make(Runtime& rt, const std::filesystem::path& store_dir) {
    Receiver r;
    r.endpoint = net::test::bind_or_die(rt, net::test::config({}));
    auto s = store::Store::open(store_dir);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    r.store = std::move(s).value();
    return r;
  }

  void close(Runtime& rt) { net::test::close_all(rt, {endpoint}); }
};

inline Task<Result<net::Connection>> connect_blobs(std::shared_ptr<net::Endpoint> ep, net::EndpointAddr addr) {
  auto connecting = ep->connect(std::move(addr), std::string(blobs::kAlpn), 5s);
  co_return co_await std::move(connecting);
}

// Fetches the root, the names and every entry; the collection as received.
inline Task<Result<std::vector<store::CollectionEntry>>> download_share(net::Connection conn,
                                                                          std::shared_ptr<store::Store> store,
                                                                          Bytes32 root) {
  const blake3::Hash root_hash{root};
  auto fetching_root = blobs::fetch_all(conn, store, root_hash);
  ZOF_CO_CHECK(co_await std::move(fetching_root));
  ZOF_CO_TRY(Bytes seq, store->read_bytes(root_hash, 1u << 20));
  ZOF_CO_TRY(auto hashes, store::decode_hash_seq(seq, 1000));
  if (hashes.empty()) co_return Error("empty root");
  auto fetching_names = blobs::fetch_all(conn, store, hashes[0]);
  ZOF_CO_CHECK(co_await std::move(fetching_names));
  ZOF_CO_TRY(auto entries, store::load_collection(*store, root_hash));
  for (const auto& e : entries) {
    auto fetching = blobs::fetch_all(conn, store, e.hash);
    ZOF_CO_CHECK(co_await std::move(fetching));
  }
  co_return entries;
}

// The bytes of a complete blob in store (small blobs only).
inline std::string blob_text(const store::Store& s, const blake3::Hash& h) {
  auto b = s.read_bytes(h, 1u << 20);
  EXPECT_TRUE(b.ok());
  return b.ok() ? std::string(as_chars(*b)) : std::string();
}

}  // namespace zof::share::testing
