// The blob protocol end to end: two endpoints on loopback, real stores in
// temporary directories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "blobs/test_support.hpp"

namespace zof::blobs {
namespace {

using namespace testing;
using verified::ChunkRanges;
using verified::encoded_size;
using verified::kGroupLen;

// The large transfer's size: 1 GiB (about 10 s on a loaded 2-core machine,
// most of it writing and reading the files); ZOF_BLOBS_TEST_MIB=N changes it.
std::uint64_t large_size() {
  // The variable counts MiB: 64 becomes 64 << 20 = 67,108,864 bytes. strtoull yields 0 for text
  // without a leading number, which makes the blob empty.
  if (const char* v = std::getenv("ZOF_BLOBS_TEST_MIB")) return std::strtoull(v, nullptr, 10) << 20;
  return 1ull << 30;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

::testing::AssertionResult strictly_increasing(const std::vector<std::uint64_t>& v) {
  // Starting at 1 lets lists of no or one item pass, so the callers check for an empty list
  // themselves. Equal neighbours fail: a repeated value is not progress.
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] <= v[i - 1]) return ::testing::AssertionFailure() << "item " << i << ": " << v[i] << " after " << v[i - 1];
  }
  return ::testing::AssertionSuccess();
}

// Leaves the file at p.dir under `name`, where the tests later compare it with what arrived. The
// name doubles as the tag, so it must differ between blobs of one peer.
blake3::Hash import_random(Peer& p, const std::string& name, std::uint64_t size, std::uint64_t seed,
                           store::ImportMode mode = store::ImportMode::Reference) {
  const auto file = p.dir.path() / name;
  write_random_file(file, size, seed);
  auto tag = p.store->import_file(file, mode);
  if (!tag.ok()) {
    ADD_FAILURE() << tag.error().to_string();
    // There is no hash to return here, and gtest's ASSERT macros do not compile in a function that
    // returns a value, so the run stops after recording the error.
    std::abort();
  }
  // The store keeps a blob while a tag names it.
  EXPECT_TRUE(p.store->set_tag(name, tag->tag()).ok());
  return tag->hash();
}

TEST(BlobsTransfer, LargeBlobArrivesVerifiedWithGrowingProgress) {
  const std::uint64_t size = large_size();
  Lab lab;
  Peer& server = lab.make_server();
  Peer& client = lab.make_peer({});
  const blake3::Hash hash = import_random(server, "source", size, 1);

  net::Connection conn = lab.connect(client, server);
  auto items = fetch(lab.rt().executor(), conn, client.store, hash);
  Collected got = run(lab.rt(), collect(std::move(items)), std::chrono::seconds(300));

  ASSERT_FALSE(got.error) << got.error->to_string();
  ASSERT_TRUE(got.done);
  EXPECT_EQ(got.done->size, size);
  EXPECT_EQ(got.done->fetched, size);
  EXPECT_EQ(got.done->requests, 1u);
  // encoded_size gives the exact length of the response for these ranges. Checking it against the
  // fetch's count, the connection's counter and the server's log leaves no room for a repeated or
  // stray byte.
  const std::uint64_t wire = encoded_size(size, ChunkRanges::all());
  EXPECT_EQ(got.done->received, wire);
  EXPECT_EQ(conn.stats().bytes_received, wire);
  ASSERT_FALSE(got.progress.empty());
  EXPECT_TRUE(strictly_increasing(got.progress));
  // Progress counts the blob's own bytes, not the larger number that crosses the wire.
  EXPECT_EQ(got.progress.back(), size);

  EXPECT_EQ(client.store->info(hash).state, store::BlobState::Complete);
  EXPECT_EQ(client.store->presence(hash), size);
  EXPECT_TRUE(same_content(*client.store, hash, server.dir.path() / "source"));
  const auto logs = lab.logs_after(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].hash, hash);
  EXPECT_TRUE(logs[0].ranges.is_all());
  EXPECT_EQ(logs[0].bytes_sent, wire);
  EXPECT_FALSE(logs[0].refused);
}

TEST(BlobsTransfer, EverySizeAroundGroupBoundariesAndNothingRefetched) {
  Lab lab;
  Peer& server = lab.make_server();
  Peer& client = lab.make_peer({});
  // A group is 16 KiB, so the list covers the empty blob, a lone short group, one group short by a
  // byte, exact and over by a byte, and last groups of 3 and 7 bytes.
  const std::uint64_t sizes[] = {0, 1, 1000, kGroupLen - 1, kGroupLen, kGroupLen + 1, 5 * kGroupLen + 3,
                                 (1u << 20) + 7};
  net::Connection conn = lab.connect(client, server);
  for (std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes data = verified::testing::random_bytes(static_cast<std::size_t>(size), size + 7);
    auto tag = server.store->add_bytes(data);
    ASSERT_TRUE(tag.ok());
    ASSERT_TRUE(server.store->set_tag("b" + std::to_string(size), tag->tag()).ok());

    Status s = run(lab.rt(), fetch_all(conn, client.store, tag->hash()));
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto back = client.store->read_bytes(tag->hash(), size);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, data);

    // Complete already: no request, nothing on the wire.
    const auto before = conn.stats().bytes_received;
    auto again = run(lab.rt(), fetch_with_progress(conn, client.store, tag->hash(), {}));
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(again->requests, 0u);
    EXPECT_EQ(again->received, 0u);
    EXPECT_EQ(again->fetched, 0u);
    EXPECT_EQ(again->size, size);
    // The counter runs on over all sizes of the loop, so it is compared with the reading taken
    // just before, not with zero.
    EXPECT_EQ(conn.stats().bytes_received, before);
  }
}

TEST(BlobsTransfer, ResumedFetchAsksOnlyForTheMissingRanges) {
  const std::uint64_t size = 48ull << 20;
  Lab lab;
  Peer& server = lab.make_server();
  Peer& client = lab.make_peer({});
  const blake3::Hash hash = import_random(server, "source", size, 2);

  // First fetch: the connection drops once half the blob is in (cut from
  // the fetch's own progress callback, so exactly at that step).
  net::Connection first = lab.connect(client, server);
  std::uint64_t reported = 0;
  // The lambda closes its own copy of the connection, which ends the fetch running on `first`.
  // `reported` is held by reference and must outlive the fetch. `size` needs no capture only
  // because it is a constant with a constant initialiser; a value computed at run time would have
  // to be captured.
  std::function<bool(std::uint64_t)> cut_at_half = [first, &reported](std::uint64_t offset) mutable {
    reported = offset;
    if (offset >= size / 2) first.close(0, "cut by the test");
    // True is returned on the cutting step too, so the failure checked below comes from reading
    // the closed connection.
    return true;
  };
  FetchOptions every_step;
  // With no interval between reports, the last value reported can be compared exactly with what
  // the store holds.
  every_step.progress_interval = std::chrono::milliseconds(0);
  auto cut = run(lab.rt(), fetch_with_progress(first, client.store, hash, cut_at_half, every_step));
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(contains(cut.error().to_string(), "cannot read the response")) << cut.error().to_string();
  const std::uint64_t present = client.store->presence(hash);
  EXPECT_GE(present, size / 2);
  EXPECT_EQ(present, reported);
  EXPECT_LT(present, size);
  // Only whole groups are stored, so the cut cannot leave part of one behind.
  EXPECT_EQ(present % kGroupLen, 0u);
  // The groups came in order, and the size is not proven yet.
  const ChunkRanges missing = client.store->missing_ranges(hash);
  // The missing ranges are open-ended because the end of the blob is still unproven. If exactly 24
  // MiB were present, they would start at group 25,165,824 / 16,384 = 1536 and have no upper
  // bound.
  EXPECT_EQ(missing, ChunkRanges::from(present / kGroupLen));

  // Second fetch, new connection: only what is missing crosses the wire.
  net::Connection second = lab.connect(client, server);
  auto items2 = fetch(lab.rt().executor(), second, client.store, hash);
  Collected rest = run(lab.rt(), collect(std::move(items2)));
  ASSERT_FALSE(rest.error) << rest.error->to_string();
  ASSERT_TRUE(rest.done);
  const std::uint64_t wire = encoded_size(size, missing);
  // At least half the blob is present, so the rest should cost about half a full response. The
  // extra 1 MiB leaves room for the hashes that tie the remaining groups to the root.
  EXPECT_LT(wire, encoded_size(size, ChunkRanges::all()) / 2 + (1u << 20));
  EXPECT_EQ(rest.done->fetched, size - present);
  EXPECT_EQ(rest.done->received, wire);
  EXPECT_EQ(second.stats().bytes_received, wire);
  ASSERT_FALSE(rest.progress.empty());
  EXPECT_TRUE(strictly_increasing(rest.progress));
  // A resumed fetch counts its progress from zero, so it ends at the bytes it fetched itself, not
  // at the blob's size.
  EXPECT_EQ(rest.progress.back(), size - present);
  bool served = false;
  for (const auto& log : lab.logs_after(2)) {  // the cut request, then this one
    // The cut request asked for other ranges, so comparing ranges picks out the resumed one
    // without relying on the order of the logs.
    if (log.ranges != missing) continue;
    served = true;
    EXPECT_EQ(log.bytes_sent, wire);
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(same_content(*client.store, hash, server.dir.path() / "source"));
}

TEST(BlobsTransfer, FragmentedBlobTakesSeveralBoundedRequests) {
  const std::uint64_t groups = 1280;
  const std::uint64_t size = groups * kGroupLen;
  Lab lab;
  Peer& server = lab.make_server();
  Peer& client = lab.make_peer({});
  const blake3::Hash hash = import_random(server, "source", size, 3);
  // The client already holds every other group: 640 holes, more than one
  // request can name.
  ChunkRanges evens;
  // Groups 0, 2, ... 1278 are marked, 640 in all, or 10 MiB of the 20 MiB blob. No two of them
  // touch, so the holes between them cannot merge into longer ranges.
  for (std::uint64_t g = 0; g < groups; g += 2) evens |= ChunkRanges::single(g);
  ASSERT_TRUE(store::testing::transfer(*server.store, *client.store, hash, evens, 1u << 20).ok());
  const std::uint64_t present = client.store->presence(hash);
  ASSERT_EQ(present, size / 2);

  net::Connection conn = lab.connect(client, server);
  auto done = run(lab.rt(), fetch_with_progress(conn, client.store, hash, {}));
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  // Two requests for 640 separate holes mean that one request can name at least 320 of them but
  // not all 640. Changing that limit, or the number of groups here, can change this count.
  EXPECT_EQ(done->requests, 2u);
  EXPECT_EQ(done->fetched, size - present);
  std::uint64_t wire = 0;
  ChunkRanges asked;
  for (const auto& log : lab.logs_after(2)) {
    EXPECT_FALSE(log.refused);
    EXPECT_EQ(log.bytes_sent, encoded_size(size, log.ranges));
    // `asked` gathers the ranges of the logs seen so far, so an overlap with it means that a later
    // request repeated a group.
    EXPECT_TRUE((log.ranges & asked).is_empty()) << "asked twice: " << (log.ranges & asked).to_string();
    asked |= log.ranges;
    wire += log.bytes_sent;
  }
  EXPECT_TRUE((asked & ChunkRanges::range(0, groups) & evens).is_empty()) << "asked for groups already present";
  EXPECT_EQ(done->received, wire);
  EXPECT_EQ(conn.stats().bytes_received, wire);
  EXPECT_TRUE(same_content(*client.store, hash, server.dir.path() / "source"));
}

// What a dishonest test server does to an honest response.
struct Mutation {
  const char* name;
  // Flip inverts the lowest bit of the byte at `position`, Truncate keeps only the first
  // `position` bytes, and OtherBlob does not use `position`.
  enum Kind { Flip, Truncate, OtherBlob } kind;
  std::uint64_t position;  // byte of the response flipped / where it is cut
  // The fetch may store nothing at or after this group.
  std::uint64_t first_bad_group;
  // Text that the client's error must contain, which tells failed verification from a response
  // that ended early.
  const char* message;
};

// Serves every request from `store`, altered by `m`; `other` is the blob
// served instead for OtherBlob.
Task<void> serve_dishonestly(net::Connection c, std::shared_ptr<const store::Store> store, Mutation m,
                             blake3::Hash other) {
  // Requests are served one after another, and the first failure of any step before the reply ends
  // the loop. The connection is a by-value parameter, so it lives in the coroutine's frame across
  // the awaits.
  for (;;) {
      auto st = co_await c.accept_bi();
      if (!st.ok()) co_return;
      auto frame = co_await st->recv.read_to_end(kMaxRequestSize);
      if (!frame.ok()) co_return;
      auto request = parse_request(*frame);
      if (!request.ok()) co_return;
      // For OtherBlob the response is a correct encoding of the wrong content, so only a check
      // against the requested hash can expose it.
      auto enc = store->encode(m.kind == Mutation::OtherBlob ? other : request->hash, request->ranges);
      if (!enc.ok()) co_return;
      // The whole response is built in memory first, so that `position` can be an offset into the
      // complete encoding, size prefix included.
      Bytes response(static_cast<std::size_t>(enc->total_size()));
      if (!enc->next(response).ok()) co_return;
      if (m.kind == Mutation::Flip) response[static_cast<std::size_t>(m.position)] ^= 0x01;
      // The stream is still finished normally afterwards, so the client sees a short response and
      // not a reset.
      if (m.kind == Mutation::Truncate) response.resize(static_cast<std::size_t>(m.position));
      (void)co_await st->send.write(response);
      (void)co_await st->send.finish();
  }
}

net::Router::Handler dishonest(std::shared_ptr<const store::Store> store, Mutation m, blake3::Hash other) {
  // The captures are copied into each call instead of moved, because the handler may run once per
  // connection and must find them intact each time.
  return [store, m, other](net::Connection c) { return serve_dishonestly(std::move(c), store, m, other); };
}

TEST(BlobsTransfer, CorruptedResponsesStoreNothingUnverified) {
  const std::uint64_t size = 4 * (1u << 20) + 1000;  // 257 groups, the last one short
  // 4,195,304 / 16,384 rounds down to 256, the index of the short last group, which holds the
  // remaining 1000 bytes.
  const std::uint64_t last = size / kGroupLen;
  const std::uint64_t mid = 100;
  // Where group 100's data starts in a response for the whole blob. The client's store starts
  // empty, so that is what it requests.
  const std::uint64_t mid_at = group_position(size, mid);
  // The group in each row is an upper bound on what may be stored, not an exact count. Group 100
  // is even, so the parent it shares with 101 comes directly before its data and `mid_at - 10`
  // falls inside that parent. Before an odd group comes its sibling's data, so changing `mid` to
  // an odd number would make that row test something else.
  const Mutation cases[] = {
      {"size prefix", Mutation::Flip, 2, last, "failed verification"},
      {"root parent", Mutation::Flip, verified::kSizeLen + 5, 0, "failed verification"},
      {"parent above a middle group", Mutation::Flip, mid_at - 10, mid, "failed verification"},
      {"middle group", Mutation::Flip, mid_at + 7777, mid, "failed verification"},
      {"last group", Mutation::Flip, group_position(size, last) + 999, last, "failed verification"},
      {"cut inside a middle group", Mutation::Truncate, mid_at + 5000, mid, "ended early"},
      {"another blob of the same size", Mutation::OtherBlob, 0, 0, "failed verification"},
  };
  // Each case gets its own lab, so the client starts without groups left over from the case
  // before.
  for (const auto& m : cases) {
    SCOPED_TRACE(m.name);
    Lab lab;
    Peer& source = lab.make_peer({});
    const blake3::Hash hash = import_random(source, "source", size, 4);
    const blake3::Hash other = import_random(source, "other", size, 5);
    Peer& liar = lab.make_server(dishonest(source.store, m, other));
    Peer& honest = lab.make_server();
    // Both peers refer to the same file in the source's directory, so it must stay unchanged until
    // the honest fetch is over.
    ASSERT_TRUE(honest.store->import_file(source.dir.path() / "source", store::ImportMode::Reference).ok());
    ASSERT_TRUE(honest.store->set_tag("source", store::Tag{hash, store::BlobFormat::Raw}).ok());
    Peer& client = lab.make_peer({});

    net::Connection bad = lab.connect(client, liar);
    Collected got = run(lab.rt(), collect(fetch(lab.rt().executor(), bad, client.store, hash)));
    ASSERT_TRUE(got.error);
    EXPECT_FALSE(got.done);
    EXPECT_FALSE(got.ended_without_final);
    EXPECT_TRUE(contains(got.error->to_string(), m.message)) << got.error->to_string();
    EXPECT_NE(client.store->info(hash).state, store::BlobState::Complete);
    const std::uint64_t present = client.store->presence(hash);
    // For the middle group cases this allows at most 100 * 16,384 = 1,638,400 bytes.
    EXPECT_LE(present, m.first_bad_group * kGroupLen);
    EXPECT_TRUE(client.store->missing_ranges(hash).contains(m.first_bad_group));
    // Progress may be empty, as when the root parent is wrong and no group can be verified. When
    // there is some, it must not run ahead of what was stored.
    if (!got.progress.empty()) {
      EXPECT_TRUE(strictly_increasing(got.progress));
      EXPECT_EQ(got.progress.back(), present);
    }

    // What was stored verified: completing the blob from an honest server
    // (which sends only the rest) gives exactly the source's bytes.
    net::Connection good = lab.connect(client, honest);
    auto done = run(lab.rt(), fetch_with_progress(good, client.store, hash, {}));
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    EXPECT_EQ(done->fetched, size - present);
    EXPECT_TRUE(same_content(*client.store, hash, source.dir.path() / "source"));
  }
}

TEST(BlobsTransfer, ConcurrentFetchesFromTwoClientsAndOnOneConnection) {
  const std::uint64_t size = 16ull << 20;
  Lab lab;
  Peer& server = lab.make_server();
  Peer& alice = lab.make_peer({});
  Peer& bob = lab.make_peer({});
  const blake3::Hash one = import_random(server, "one", size, 6);
  // The extra 12,345 bytes are less than a group, so this blob ends in a short group while the
  // first ends on a boundary.
  const blake3::Hash two = import_random(server, "two", size + 12345, 7);
  net::Connection a = lab.connect(alice, server);
  net::Connection b = lab.connect(bob, server);
  auto ex = lab.rt().executor();
  // Alice fetches one; Bob fetches one and two at once over one connection.
  auto r1 = net::test::spawn(ex, collect(fetch(ex, a, alice.store, one)));
  auto r2 = net::test::spawn(ex, collect(fetch(ex, b, bob.store, one)));
  auto r3 = net::test::spawn(ex, collect(fetch(ex, b, bob.store, two)));
  // All three fetches are started before the first wait, so taking their results in turn does not
  // make them run one by one.
  for (auto* rx : {&r1, &r2, &r3}) {
    auto got = run(lab.rt(), rx->next());
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->error) << got->error->to_string();
    ASSERT_TRUE(got->done);
  }
  EXPECT_TRUE(same_content(*alice.store, one, server.dir.path() / "one"));
  EXPECT_TRUE(same_content(*bob.store, one, server.dir.path() / "one"));
  EXPECT_TRUE(same_content(*bob.store, two, server.dir.path() / "two"));
  EXPECT_EQ(lab.logs_after(3).size(), 3u);
}

TEST(BlobsTransfer, RefusedRequestsEndOnlyTheirStream) {
  Lab lab;
  Peer& server = lab.make_server();
  Peer& client = lab.make_peer({});
  const blake3::Hash good = import_random(server, "good", 3 * kGroupLen + 5, 8);
  const blake3::Hash changed = import_random(server, "changed", 2 * kGroupLen, 9);
  // The referenced file changes after it was shared (new bytes, same size;
  // the time stamp moved on for sure, whatever the clock's granularity).
  const auto changed_path = server.dir.path() / "changed";
  const auto stamp = std::filesystem::last_write_time(changed_path);
  write_random_file(changed_path, 2 * kGroupLen, 10);
  std::filesystem::last_write_time(changed_path, stamp + std::chrono::seconds(10));
  blake3::Hash unknown;
  // A fixed pattern that matches none of the blobs the server holds.
  unknown.bytes.fill(0x5a);

  net::Connection conn = lab.connect(client, server);
  struct Case {
    const char* name;
    blake3::Hash hash;
    ErrorCode code;
    const char* message;
  };
  const Case cases[] = {
      {"unknown hash", unknown, ErrorCode::NotFound, "the sender ended the request: blob not found"},
      {"referenced file changed", changed, ErrorCode::Unavailable, "the sender ended the request: blob cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the logs of the previous case, so that the single log expected below belongs to this
    // one.
    lab.clear_logs();
    Status s = run(lab.rt(), fetch_all(conn, client.store, c.hash));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(contains(s.error().to_string(), c.message)) << s.error().to_string();
    EXPECT_EQ(client.store->presence(c.hash), 0u);
    EXPECT_NE(client.store->info(c.hash).state, store::BlobState::Complete);
    // The server's side of it (logged just after the reset).
    const auto logs = lab.logs_after(1);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].refused, c.code);
  }
  // The connection serves the next request.
  Status s = run(lab.rt(), fetch_all(conn, client.store, good));
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_TRUE(same_content(*client.store, good, server.dir.path() / "good"));
  // No close reason means the connection is still open: the two refusals ended their own streams
  // and nothing more.
  EXPECT_FALSE(conn.close_reason());
}

// Sends raw bytes as a request; the server's stream code, if it ended the stream with one.
Task<std::optional<std::uint64_t>> raw_request(net::Connection conn, Bytes frame) {
  auto st = co_await conn.open_bi();
  if (!st.ok()) co_return std::nullopt;
  // The server may refuse an oversized frame before it has read all of it, so a failed write does
  // not end the exchange here. The result is kept while the receiving side is read for a code.
  auto w = co_await st->send.write(frame);
  if (w.ok()) w = co_await st->send.finish();
  auto r = co_await st->recv.read_to_end(1u << 20);
  if (!r.ok()) {
    if (auto code = peer_stream_code(r.error())) co_return code;
  }
  // Reached when reading gave no code; the failed write may still carry one. An empty result means
  // the stream ended without a code.
  if (!w.ok()) co_return peer_stream_code(w.error());
  co_return std::nullopt;
}

TEST(BlobsTransfer, MalformedAndOversizedRequestsEndTheirStreamWithACode) {
  Lab lab;
  Peer& server = lab.make_server();
  Peer& client = lab.make_peer({});
  const blake3::Hash good = import_random(server, "good", 2 * kGroupLen, 11);
  auto valid = encode_request(Request{good, ChunkRanges::all()});
  ASSERT_TRUE(valid.ok());
  // Each case edits its own copy of one valid frame, so that the edit alone is what makes it
  // wrong.
  auto with = [&](auto edit) {
    Bytes f = *valid;
    edit(f);
    return f;
  };
  struct Case {
    const char* name;
    Bytes frame;
    ErrorCode code;
  };
  // A frame is one type byte, 32 hash bytes, then the ranges. Cutting it to 20 bytes therefore
  // ends inside the hash, and cutting it to 1 + 32 = 33 leaves no ranges at all.
  const Case cases[] = {
      {"empty", {}, ErrorCode::BadRequest},
      {"unknown type", with([](Bytes& f) { f[0] = 0x7f; }), ErrorCode::BadRequest},
      {"hash cut short", with([](Bytes& f) { f.resize(20); }), ErrorCode::BadRequest},
      {"ranges missing", with([](Bytes& f) { f.resize(33); }), ErrorCode::BadRequest},
      {"bytes after the ranges", with([](Bytes& f) { f.push_back(0); }), ErrorCode::BadRequest},
      {"one byte over the limit", with([](Bytes& f) { f.resize(kMaxRequestSize + 1, 0); }),
       ErrorCode::RequestTooLarge},
      {"far over the limit", with([](Bytes& f) { f.resize(256u << 10, 0); }), ErrorCode::RequestTooLarge},
  };
  net::Connection conn = lab.connect(client, server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = run(lab.rt(), raw_request(conn, c.frame));
    // An empty result fails here too, so a server that answered or ended the stream without a code
    // does not pass.
    EXPECT_EQ(code, static_cast<std::uint64_t>(c.code));
  }
  // A request of exactly the limit is read (and here refused only for its content).
  auto at_limit = run(lab.rt(), raw_request(conn, with([](Bytes& f) { f.resize(kMaxRequestSize, 0); })));
  // BadRequest instead of RequestTooLarge shows that the limit is inclusive: the frame was read
  // and parsed, and its zero padding counts as bytes after the ranges.
  EXPECT_EQ(at_limit, static_cast<std::uint64_t>(ErrorCode::BadRequest));

  // The same connection has carried all the refused requests by now, and a normal fetch must still
  // work on it.
  Status s = run(lab.rt(), fetch_all(conn, client.store, good));
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_FALSE(conn.close_reason());
}

}  // namespace
}  // namespace zof::blobs
