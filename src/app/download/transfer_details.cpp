/*
 * Turns ticket text into a filled TransferDetails without asking for the contents of the shared
 * files. The steps build on each other: the root lists the hashes, its first child supplies the
 * names, the resulting collection points to the share record, and describe_share combines that
 * record with the file list. Each blob goes through the local store: fetch_small downloads it
 * there, and a later read decodes it. One TransferDetails is passed by reference through all the
 * helpers, so it has to outlive each awaited task. Once the endpoint is bound and offered to the
 * control, every failure leaves through one closing path.
 */
#include "app/download/transfer_details.hpp"

#include <system_error>

#include "app/cache/cache.hpp"
#include "app/download/peer_calls.hpp"
#include "app/download/share_layout.hpp"
#include "app/peer/endpoint_factory.hpp"
#include "app/peer/share_record.hpp"
#include "app/ticket/ticket.hpp"
#include "base/diag.hpp"
#include "store/collection.hpp"
#include "store/store.hpp"

namespace zof::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDetailsTimeout = "Timed out waiting for transfer details.";

// Caps on the bookkeeping blobs, from the readers' own limits: a sender
// cannot make a preview store more than these.
const store::CollectionLimits kCollectionLimits{};
// The root is a run of 32-byte hashes, one for the name table and one per entry; a limit of 3
// entries would give (3 + 1) * 32 = 128 bytes.
constexpr std::uint64_t root_cap() { return (store::CollectionLimits{}.max_entries + 1) * 32; }

// Fetches one bookkeeping blob whole, by `deadline`, storing at most `cap` bytes.
Task<Status> fetch_small(const TransferDetails& d, const blake3::Hash& hash, SteadyTime deadline, std::uint64_t cap) {
  auto ex = co_await asio::this_coro::executor;
  auto items = blobs::fetch(ex, d.connection, d.store, hash);
  FetchWait wait;
  // The deadline is a point in time, not a duration, so successive fetches given the same value
  // share one time budget.
  wait.deadline = deadline;
  wait.max_offset = cap;
  auto reading = read_fetch(items, wait, {});
  FetchEnd end = co_await std::move(reading);
  switch (end.kind) {
    case FetchEndKind::Completed:
      co_return Status{};
    case FetchEndKind::EndedEarly:
      co_return Error("download ended unexpectedly");
    case FetchEndKind::Failed:
      co_return Error("download failed: " + end.error->to_string());
    case FetchEndKind::TimedOut:
      co_return Error(std::string(kDetailsTimeout));
    case FetchEndKind::TooLarge:
      co_return Error(str_cat("download failed: the sender's bookkeeping blob is larger than the ", cap,
                              " bytes allowed"));
  }
  // Each case above returns, so this is reached only by a kind the switch does not list.
  co_return Error("download failed");
}

// The root, its first child (the name table) and the collection.
Task<Result<std::vector<store::CollectionEntry>>> fetch_collection(const TransferDetails& d, SteadyTime deadline) {
  blake3::Hash root{d.root};
  auto fetching_root = fetch_small(d, root, deadline, root_cap());
  ZOF_CO_CHECK(co_await std::move(fetching_root));

  auto reading = d.store->read_bytes_async(root, root_cap());
  auto root_bytes = co_await std::move(reading);
  if (!root_bytes.ok()) co_return Error("downloaded data is incomplete", std::move(root_bytes).error());
  // The extra one leaves room for the name table's hash, which comes ahead of the entries.
  auto hashes = store::decode_hash_seq(*root_bytes, kCollectionLimits.max_entries + 1);
  if (!hashes.ok()) co_return Error("transfer details are corrupt", std::move(hashes).error());
  // Must come before front() below, which is undefined on an empty list.
  if (hashes->empty()) co_return Error("transfer details are empty");

  // Only the first child is fetched here, under whatever time the root left over; the hashes after
  // it are not requested.
  auto fetching_names = fetch_small(d, hashes->front(), deadline, kCollectionLimits.max_names_blob);
  ZOF_CO_CHECK(co_await std::move(fetching_names));

  // load_collection is synchronous, so it runs off the coroutine's thread; the closure holds its
  // own store handle and root instead of a reference to d.
  auto loading = run_blocking([store = d.store, root] { return store::load_collection(*store, root); });
  auto entries = co_await std::move(loading);
  if (!entries.ok()) co_return Error("downloaded data is incomplete", std::move(entries).error());
  co_return std::move(*entries);
}

// The same size cap bounds both the download and the read back, and a record that arrives whole
// but does not parse gets its own message.
Task<Result<peer::ShareRecord>> fetch_record(const TransferDetails& d, const blake3::Hash& hash,
                                              SteadyTime deadline) {
  auto fetching = fetch_small(d, hash, deadline, peer::kMaxShareRecordSize);
  ZOF_CO_CHECK(co_await std::move(fetching));
  auto reading = d.store->read_bytes_async(hash, peer::kMaxShareRecordSize);
  auto bytes = co_await std::move(reading);
  if (!bytes.ok()) co_return Error("file details are incomplete", std::move(bytes).error());
  auto record = peer::parse_share_record(*bytes);
  if (!record.ok()) co_return Error("file details are corrupt", std::move(record).error());
  co_return std::move(*record);
}

// Connects to the sender and fetches what the share holds into d.
Task<Status> connect_and_describe(TransferDetails& d, const TransferLimits& limits) {
  // The store has to be open before any fetch, since fetch_small writes into d.store.
  auto opening = store::Store::open_async(d.ticket_dir);
  auto opened = co_await std::move(opening);
  if (!opened.ok()) co_return Error("cannot open transfer cache", std::move(opened).error());
  d.store = std::move(*opened);

  auto connecting = connect_within(d.endpoint, d.sender, limits.connect);
  ConnectOutcome conn = co_await std::move(connecting);
  // Tested before ok() so that a timeout gets its own wording; the branch below instead attaches
  // the underlying error as the cause.
  if (conn.timed_out) {
    co_return Error("Couldn't reach the sender (connection timed out). Are they still sharing?" + d.hint);
  }
  if (!conn.ok()) co_return Error("Couldn't reach the sender." + d.hint, std::move(*conn.error));
  d.connection = std::move(conn.connection);

  // The clock starts only after connecting, so a slow connection does not eat into this budget.
  auto collecting = fetch_collection(d, std::chrono::steady_clock::now() + limits.details);
  ZOF_CO_TRY(std::vector<store::CollectionEntry> entries, co_await std::move(collecting));
  ZOF_CO_TRY(CollectionParts parts, split_collection(std::move(entries)));

  // A fresh deadline: with limits.details at 10 seconds, root and names share 10 and the record
  // gets another 10.
  auto recording = fetch_record(d, parts.metadata, std::chrono::steady_clock::now() + limits.details);
  ZOF_CO_TRY(peer::ShareRecord record, co_await std::move(recording));

  ZOF_CO_TRY(ShareLayout layout, describe_share(record, parts.files));
  // Assigns only the ShareLayout base of d, leaving the store, endpoint and connection set earlier
  // untouched.
  static_cast<ShareLayout&>(d) = std::move(layout);
  co_return ok();
}

}  // namespace

// Depends on the root hash alone, so two tickets for the same root under one cache root use the
// same directory.
fs::path ticket_dir_of(const fs::path& cache_root, const Bytes32& root) {
  return cache_root / (std::string(kTicketDirPrefix) + to_hex(root));
}

// The text, path and limits are taken by value and live in the coroutine frame; control is a
// reference and must outlive the task.
Task<Result<TransferDetails>> fetch_transfer_details(std::string ticket_text, fs::path cache_root,
                                                     DownloadControl& control, TransferLimits limits) {
  auto parsed = ticket::parse_ticket(ticket_text);
  // The message alone: it is the whole sentence the user sees.
  if (!parsed.ok()) co_return Error(parsed.error().message());
  ticket::Ticket t = std::move(*parsed);
  TransferDetails d;
  d.hint = short_ticket_hint(t);
  d.root = t.hash;
  d.sender = net::EndpointAddr(t.endpoint_id, t.relay_url, t.direct_addresses);
  d.ticket_dir = ticket_dir_of(cache_root, t.hash);

  // A directory that already exists is not an error here, so a repeated ticket passes.
  auto creating = run_blocking([dir = d.ticket_dir] {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec;
  });
  if (std::error_code ec = co_await std::move(creating)) {
    co_return Error("cannot open transfer cache", Error(ec.message()));
  }

  // Bound after the ticket and directory checks, so their early returns have no endpoint to close.
  auto binding = peer::bind_endpoint_from_env();
  ZOF_CO_TRY(peer::BoundEndpoint bound, co_await std::move(binding));
  d.endpoint = std::move(bound.endpoint);

  // Whatever fails from here on leaves an endpoint that nobody will use:
  // closed now, not at the runtime's end (an endpoint dropped then cannot
  // close any more and keeps its sockets and buffers until exit). That holds
  // for a stop that came before the endpoint too: whoever asked for it found
  // no endpoint to close.
  Status described = control.store_endpoint(std::make_shared<ControlledEndpoint>(d.endpoint, limits.endpoint_close));
  // If the control refuses the endpoint, connecting is skipped and its status becomes the result.
  if (described.ok()) {
    auto describing = connect_and_describe(d, limits);
    described = co_await std::move(describing);
  }
  if (!described.ok()) {
    // The wait for closing is bounded, and its outcome is dropped so that the caller sees the
    // error that ended the attempt.
    auto closing = close_endpoint_within(d.endpoint, limits.endpoint_close);
    co_await std::move(closing);
    co_return std::move(described).error();
  }
  // On success the endpoint stays open, and the caller receives it with the live connection and
  // store.
  co_return d;
}

}  // namespace zof::app
