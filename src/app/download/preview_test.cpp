// Previews against a real sender on loopback: what a receiver accepts from a
// sender (names, counts, sizes), the connect failures and their hint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/download/download_services.hpp"
#include "app/download/share_layout.hpp"
#include "testing/test_sender.hpp"
#include "app/download/transfer_details.hpp"
#include "base/json.hpp"

namespace zof::app {
namespace {

using namespace zof::app::testing;
namespace fs = std::filesystem;

// Registered while statics are initialised, before the tests run, as GoogleTest requires;
// GoogleTest then owns and deletes the environment.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LoopbackEnvironment);

using Entries = std::vector<std::pair<std::string, Bytes>>;

// The JSON of a share's metadata entry. An absent optional leaves its key out altogether, and
// nothing checks that the numbers agree, so a test can describe a share that contradicts itself.
Bytes record(const std::string& name, std::uint64_t size, std::optional<std::uint64_t> files,
             std::optional<std::vector<std::uint64_t>> sizes) {
  json::object o;
  o["name"] = name;
  o["size"] = size;
  if (files) o["files"] = *files;
  if (sizes) {
    json::array a;
    for (auto s : *sizes) a.push_back(s);
    o["sizes"] = std::move(a);
  }
  return text_bytes(json::serialize(o));
}

// A folder share of the given entry names, one byte each.
Entries folder(const std::vector<std::string>& names) {
  // The record declares as many files and bytes as there are names, each of size 1, so a refusal
  // of such a share comes from its names.
  Entries e{{"zof-metadata.json", record("dir", names.size(), names.size(),
                                         std::vector<std::uint64_t>(names.size(), 1))}};
  // The index serves as content, which gives up to 256 entries differing bytes and so differing
  // hashes.
  for (std::size_t i = 0; i < names.size(); ++i) e.push_back({names[i], Bytes{static_cast<std::uint8_t>(i)}});
  return e;
}

// A single-file share whose metadata name and entry name are both `name`.
Entries single(const std::string& name) {
  return {{"zof-metadata.json", record(name, 3, 1, std::vector<std::uint64_t>{3})}, {name, text_bytes("abc")}};
}

// Joins n one-letter pieces with slashes: 3 gives "p/p/p". The cases below use it on both sides of
// the 64-piece limit.
std::string components(int n) {
  std::string s = "p";
  for (int i = 1; i < n; ++i) s += "/p";
  return s;
}

// Runs each preview against a cache folder inside a fresh temporary home, so no test finds
// bookkeeping cached by another. preview drives the coroutine to its end on rt_ and hands back its
// result.
class PreviewTest : public ::testing::Test {
 protected:
  static TransferLimits limits() {
    // Shorter than the defaults, so that a hanging step fails the test within seconds; the fields
    // not set here keep their defaults.
    TransferLimits l;
    l.connect = 5s;
    l.details = 10s;
    l.endpoint_close = 2s;
    return l;
  }
  Result<PreviewSummary> preview(const std::string& ticket, TransferLimits l = limits()) {
    return run(rt_, preview_transfer(ticket, cache_root(), l));
  }
  fs::path cache_root() const { return home_.path() / "blobs"; }

  Runtime rt_{2};
  TempDir home_;
};

TEST_F(PreviewTest, SummarisesSharesAndLeavesTheirBookkeepingInTheCache) {
  TestSender sender(rt_);
  Bytes32 file = sender.share("report.pdf", {{"report.pdf", random_bytes(1000, 1)}});
  Bytes32 photos = sender.share("photos", {{"a.jpg", random_bytes(10, 2)}, {"sub/b.jpg", random_bytes(20, 3)}});
  // One call is enough for both shares: the tickets for photos are answered as well.
  sender.serve_as_share(file);

  const struct {
    Bytes32 root;
    std::string name;
    std::uint64_t size, files;
  } cases[] = {{file, "report.pdf", 1000, 1}, {photos, "photos", 30, 2}};
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {  // the second one finds its bookkeeping cached
      auto got = preview(sender.ticket(c.root));
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      // Compared as JSON text, so one check covers every field that to_json writes.
      EXPECT_EQ(json::serialize(to_json(*got)),
                json::serialize(to_json(PreviewSummary{c.name, c.size, c.files})));
    }
    // The root and the name table came once; the file data never.
    EXPECT_EQ(sender.requests(c.root), 1u) << c.name;
    // The cache folder is named after the root hash in hex, so each share keeps its own.
    fs::path dir = cache_root() / ("ticket-" + to_hex(c.root));
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  // random_bytes with the size and seed used above rebuilds the file's content, whose hash is what
  // a request for its data would name. Zero requests show that a preview stops at the bookkeeping.
  EXPECT_EQ(sender.requests(sender.hash_of(random_bytes(1000, 1))), 0u);
}

// Names with a bad path shape (dot pieces, drive letters, stray separators) are refused outright,
// whereas names that only Windows objects to are rewritten: "report..." becomes "report" and
// "CON.txt" becomes "_CON.txt".
TEST_F(PreviewTest, AppliesTheSendersNamesAndCountsRules) {
  TestSender sender(rt_);
  const std::string unsafe = "sender provided an unsafe file name";
  const std::string inconsistent = "share contents are inconsistent";
  struct Case {
    std::string what;
    Entries entries;
    std::string error;         // empty: expect `summary`
    // Left at its default in the cases that expect an error, where it is not read.
    PreviewSummary summary{};
  };
  // Sizes decide some of these cases: b.txt under a record for a.txt passes when sizes are given
  // and fails when they are not, and two sizes for three entries fail too. The size shown is the
  // record's own, so a.bin with size 9 and sizes {5} previews as 9.
  std::vector<Case> cases = {
      // One entry named differently from the record is a folder holding one
      // file, as today's senders share one.
      {"one entry named differently from the record",
       {{"zof-metadata.json", record("a.txt", 3, 1, std::vector<std::uint64_t>{3})}, {"b.txt", text_bytes("abc")}},
       "",
       {"a.txt", 3, 1}},
      {"one entry named differently, without sizes",
       {{"zof-metadata.json", record("a.txt", 3, 1, std::nullopt)}, {"b.txt", text_bytes("abc")}},
       inconsistent},
      {"three entries, two sizes",
       {{"zof-metadata.json", record("dir", 3, 3, std::vector<std::uint64_t>{1, 1})},
        {"a", Bytes{1}},
        {"b", Bytes{2}},
        {"c", Bytes{3}}},
       inconsistent},
      {"a second metadata entry", folder({"a", "zof-metadata.json"}), inconsistent},
      {"a .. piece", folder({"ok", "a/../b"}), unsafe},
      {"a leading separator", folder({"ok", "/etc/passwd"}), unsafe},
      {"a leading backslash", folder({"ok", "\\etc"}), unsafe},
      {"a drive letter", folder({"ok", "C:/x"}), unsafe},
      {"a drive-relative name", folder({"ok", "c:x"}), unsafe},
      {"a lone dot", folder({"ok", "."}), unsafe},
      {"a dot piece", folder({"ok", "a/./b"}), unsafe},
      {"a repeated separator", folder({"ok", "a//b"}), unsafe},
      {"a trailing separator", folder({"ok", "a/"}), unsafe},
      {"65 components", folder({"ok", components(65)}), unsafe},
      {"64 components", folder({"ok", components(64)}), "", {"dir", 2, 2}},
      {"an empty entry name", folder({"ok", ""}), "sender provided an empty file name"},
      {"trailing dots", single("report..."), "", {"report", 3, 1}},
      {"a device name", single("CON.txt"), "", {"_CON.txt", 3, 1}},
      {"a question mark", single("what?.txt"), "", {"what_.txt", 3, 1}},
      {"only dots", single("..."), "", {"file", 3, 1}},
      {"a metadata name with a drive letter", single("C:evil.txt"), unsafe},
      {"a metadata name with a separator", single("a/b"), unsafe},
      {"a metadata name of two dots", single(".."), unsafe},
      {"a record without files and sizes",
       {{"zof-metadata.json", text_bytes(R"({"name":"a.bin","size":5})")}, {"a.bin", text_bytes("12345")}},
       "",
       {"a.bin", 5, 1}},
      {"a single file whose sizes disagree with size",
       {{"zof-metadata.json", record("a.bin", 9, 1, std::vector<std::uint64_t>{5})}, {"a.bin", text_bytes("12345")}},
       "",
       {"a.bin", 9, 1}},
      {"no metadata entry", {{"a.bin", text_bytes("x")}}, "ticket is missing file details"},
      {"only the metadata entry",
       {{"zof-metadata.json", record("a", 0, 0, std::vector<std::uint64_t>{})}},
       "unsupported share: no files"},
  };
  std::vector<Bytes32> roots;
  // All the shares are made before serving starts, and roots keeps the order of cases, so index i
  // below pairs the two.
  for (const Case& c : cases) roots.push_back(sender.share_raw(c.entries));
  sender.serve_as_share(roots.front());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto got = preview(sender.ticket(roots[i]));
    if (c.error.empty()) {
      // The message names the case first, because a failed ASSERT ends the whole test and the
      // later cases do not run.
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().to_string();
      EXPECT_EQ(got->name, c.summary.name) << c.what;
      EXPECT_EQ(got->size, c.summary.size) << c.what;
      EXPECT_EQ(got->files, c.summary.files) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().to_string(), c.error) << c.what;
    }
  }
}

// Breaks one layer at a time: the metadata record, the root (a sequence of 32-byte hashes, so 33
// bytes cannot be one), and the name table that the root's first hash points to.
TEST_F(PreviewTest, RefusesMalformedBookkeeping) {
  TestSender sender(rt_);
  const struct {
    std::string what;
    Bytes32 root;
    std::string error_prefix;
  } cases[] = {
      {"a corrupt record",
       sender.share_raw({{"zof-metadata.json", text_bytes(R"({"name":"a","size":1} x)")}, {"a", Bytes{1}}}),
       "file details are corrupt: "},
      {"a record with a repeated key",
       sender.share_raw(
           {{"zof-metadata.json", text_bytes(R"({"name":"a","name":"b","size":1})")}, {"a", Bytes{1}}}),
       "file details are corrupt: "},
      {"a root that is no hash sequence", sender.share_root_bytes(Bytes(33, 7)), "transfer details are corrupt: "},
      {"an empty root", sender.share_root_bytes(Bytes{}), "transfer details are empty"},
      {"a root whose name table does not parse", sender.share_root_bytes([&] {
         // The root holds just this one hash, so it reads as a valid sequence and the failure
         // comes from the blob it names.
         Bytes32 junk = sender.hash_of(text_bytes("not a name table"));
         return Bytes(junk.begin(), junk.end());
       }()),
       "downloaded data is incomplete: "},
      {"a name table above its 64 MiB cap", sender.share_root_bytes([&] {
         Bytes huge = text_bytes("CollectionV0.");
         // 64u << 20 is 67108864, and one byte more crosses the cap. With the right header in
         // front, the size is what gets refused.
         huge.resize((64u << 20) + 1, 'x');
         Bytes32 names = sender.hash_of(huge);
         return Bytes(names.begin(), names.end());
       }()),
       "download failed: the sender's bookkeeping blob is larger than the 67108864 bytes allowed"},
      {"a name table that claims 2^40 entries", sender.share_root_bytes([&] {
         Bytes claims = text_bytes("CollectionV0.");
         // Only the count follows the header, with no names after it. The expected error quotes
         // 1099511627776, so the count itself is held against the limit, not the names found to
         // run out.
         append_varint(claims, 1ull << 40);
         Bytes32 names = sender.hash_of(claims);
         return Bytes(names.begin(), names.end());
       }()),
       "downloaded data is incomplete: the collection has 1099511627776 names, more than the 1000000 allowed"},
  };
  sender.serve_as_share(cases[0].root);
  for (const auto& c : cases) {
    auto got = preview(sender.ticket(c.root));
    ASSERT_FALSE(got.ok()) << c.what;
    // rfind with start 0 can match only at the front, so this is a starts-with test; what follows
    // the prefix is left open.
    EXPECT_EQ(got.error().to_string().rfind(c.error_prefix, 0), 0u) << c.what << ": " << got.error().to_string();
  }
}

TEST_F(PreviewTest, FolderEntriesBecomeSanitizedRelativePaths) {
  TestSender sender(rt_);
  Bytes32 root = sender.share_raw({{"zof-metadata.json", record("Docs.", 3, 3, std::vector<std::uint64_t>{1, 1, 1})},
                                   {"sub/what?.txt", Bytes{1}},
                                   {"CON/aux.x.", Bytes{2}},
                                   {"back\\slash", Bytes{3}}});
  sender.serve_as_share(root);
  DownloadControl control;
  auto got = run(rt_, fetch_transfer_details(sender.ticket(root), cache_root(), control, limits()));
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // The record's name is kept as sent, next to the sanitized one that has lost its trailing dot.
  EXPECT_EQ(got->metadata_name, "Docs.");
  EXPECT_EQ(got->name, "Docs");
  EXPECT_TRUE(got->is_folder);
  ASSERT_EQ(got->files.size(), 3u);
  EXPECT_EQ(got->files[0].path, "sub/what_.txt");
  // Pieces are sanitized one by one: "CON" becomes "_CON", while "aux.x." first loses its dot and
  // then gets "_" for its device stem.
  EXPECT_EQ(got->files[1].path, "_CON/_aux.x");
  // A backslash inside a name does not split it into pieces; it is a reserved character and turns
  // into "_".
  EXPECT_EQ(got->files[2].path, "back_slash");
  EXPECT_EQ(got->files[2].hash, sender.hash_of(Bytes{3}));
  EXPECT_EQ(got->ticket_dir, cache_root() / ("ticket-" + to_hex(root)));
  // The control received our endpoint, so a pause or cancel could close it.
  auto slot = control.endpoint_slot.lock();
  ASSERT_TRUE(slot.ok());
  EXPECT_TRUE(**slot);
}

TEST_F(PreviewTest, ConnectFailuresCarryTheHintForShortTickets) {
  OfflineSender offline;
  TransferLimits l = limits();
  // Either ticket may wait out the whole limit, so it is cut from 5 s to 1 s.
  l.connect = 1s;
  auto full = preview(offline.ticket(true), l);
  ASSERT_FALSE(full.ok());
  // The full ticket's message ends without the hint, which is kept for tickets that name no
  // address.
  EXPECT_EQ(full.error().to_string(), "Couldn't reach the sender (connection timed out). Are they still sharing?");

  // A short ticket names no address; without discovery the connect fails at
  // once or runs into the limit, and either message ends with the hint.
  auto short_one = preview(offline.ticket(false), l);
  ASSERT_FALSE(short_one.ok());
  const std::string& message = short_one.error().message();
  EXPECT_TRUE(message == "Couldn't reach the sender." + std::string(kShortTicketHint) ||
              message == "Couldn't reach the sender (connection timed out). Are they still sharing?" +
                             std::string(kShortTicketHint))
      << short_one.error().to_string();
}

TEST_F(PreviewTest, RefusesWhatIsNoTicketAndStopsWhenAsked) {
  auto bad = preview("blobnotaticket");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "That doesn't look like a zof ticket. Check for missing characters.");
  // The text is refused before anything is written, so not even the cache folder appears.
  EXPECT_FALSE(fs::exists(cache_root()));

  // A pause or cancel that came before the endpoint: stop right after binding.
  OfflineSender offline;
  DownloadControl control;
  **control.stop_request.lock() = StopRequest::Cancel;
  // An offline sender could otherwise only give a connect failure, so "Download stopped." shows
  // that the stop request was seen first.
  auto stopped = run(rt_, fetch_transfer_details(offline.ticket(true), cache_root(), control, limits()));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().to_string(), "Download stopped.");
}

}  // namespace
}  // namespace zof::app
