/*
 * Checks the record's exact bytes, the collection built around it, and what the parser takes and
 * refuses. The encoding tests read their own output back. The collection tests go through build(),
 * which writes a share into a store in a temporary directory and loads it again from the root hash
 * alone. The parser tests are tables of JSON texts, each with the record or the piece of error
 * text it must give.
 */
#include "app/peer/share_record.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "store/collection.hpp"
#include "store/test_support.hpp"

namespace zof::peer {
namespace {

using store::testing::read_file;
using store::testing::TempDir;

Bytes32 hash_of(std::string_view content) { return blake3::hash(as_bytes(content)).bytes; }

// With no content given, the hash is that of the size written as text, so entries of different
// sizes get different hashes. The content need not have size bytes, and it is not put in the
// store: the collection only needs its hash.
ShareEntry entry(std::string name, std::uint64_t size, std::string_view content = "") {
  return ShareEntry{std::move(name), hash_of(content.empty() ? std::to_string(size) : std::string(content)), size};
}

// Byte 0x7f stays raw, since only bytes below 0x20, the quote and the backslash are escaped. In
// the last case the maximum plus 5 stays at the maximum, while both sizes are still written
// exactly.
TEST(ShareRecordEncode, CompactJsonWithStandardEscaping) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  struct Case {
    const char* what;
    PreparedShare share;
    std::string json;
  };
  const Case cases[] = {
      {"single file", {"report.pdf", {entry("report.pdf", 1000)}},
       R"({"name":"report.pdf","size":1000,"files":1,"sizes":[1000]})"},
      {"folder", {"photos", {entry("a.jpg", 10), entry("sub/b.jpg", 20)}},
       R"({"name":"photos","size":30,"files":2,"sizes":[10,20]})"},
      {"quote and backslash", {"say \"hi\"\\now", {entry("x", 1)}},
       R"({"name":"say \"hi\"\\now","size":1,"files":1,"sizes":[1]})"},
      {"control characters escaped, the rest raw", {"a\tb\n\x01\x1f\x7f ü✓/", {entry("x", 0)}},
       "{\"name\":\"a\\tb\\n\\u0001\\u001f\x7f ü✓/\",\"size\":0,\"files\":1,\"sizes\":[0]}"},
      {"sum saturates", {"big", {entry("a", kMax), entry("b", 5)}},
       R"({"name":"big","size":18446744073709551615,"files":2,"sizes":[18446744073709551615,5]})"},
  };
  for (const auto& c : cases) {
    auto json = encode_share_record(c.share);
    ASSERT_TRUE(json.ok()) << c.what;
    EXPECT_EQ(*json, c.json) << c.what;
    // What the sender writes, the receiver reads.
    auto back = parse_share_record(as_bytes(*json));
    ASSERT_TRUE(back.ok()) << c.what << ": " << back.error().to_string();
    EXPECT_EQ(back->name, c.share.name) << c.what;
    // For the saturated case this also shows that the largest 64-bit value survives the round
    // trip.
    EXPECT_EQ(back->size, c.share.total_size()) << c.what;
    EXPECT_EQ(back->files, c.share.entries.size()) << c.what;
  }
}

TEST(ShareRecordEncode, NameThatIsNotUtf8CannotBeEncoded) {
  // The byte 0xff cannot occur in UTF-8.
  auto json = encode_share_record({"bad\xff", {entry("x", 1)}});
  ASSERT_FALSE(json.ok());
  // message() gives the outer step alone; to_string() would add the cause after a colon.
  EXPECT_EQ(json.error().message(), "cannot encode metadata");
}

// --- The collection in the store ---------------------------------------------------

struct Built {
  // Members are destroyed in reverse order, so root is released before this reference to its
  // store.
  std::shared_ptr<store::Store> store;
  store::TempTag root;
  std::vector<store::CollectionEntry> entries;
  std::string record;
};

// Stores the share and reads it back as a receiver would. gtest's ASSERT macros need a function
// returning void, so failures here are EXPECTs followed by an early return, and the caller may get
// a partly filled Built.
Built build(const TempDir& dir, const PreparedShare& share) {
  Built b;
  b.store = *store::Store::open(dir / "s");
  auto root = build_share_record(*b.store, share);
  EXPECT_TRUE(root.ok()) << root.error().to_string();
  if (!root.ok()) return b;
  b.root = std::move(root).value();
  auto entries = store::load_collection(*b.store, b.root.hash());
  EXPECT_TRUE(entries.ok()) << entries.error().to_string();
  if (!entries.ok()) return b;
  b.entries = *entries;
  // The record is entry 0. at() throws if the collection is empty, where [] would read past the
  // end.
  auto record = b.store->read_bytes(b.entries.at(0).hash, kMaxShareRecordSize);
  EXPECT_TRUE(record.ok());
  if (record.ok()) b.record.assign(record->begin(), record->end());
  return b;
}

std::vector<std::string> names_of(const Built& b) {
  std::vector<std::string> out;
  for (const auto& e : b.entries) out.push_back(e.name);
  return out;
}

// The third case has a shared file with the record's own name: both entries stay, the record
// first. The fourth shows that escaping belongs to the JSON only, as the entry's name keeps its
// raw quote and backslash.
TEST(BuildShareRecord, SingleFileAndFolderLayouts) {
  struct Case {
    const char* what;
    PreparedShare share;
    std::string record;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"single file", {"report.pdf", {entry("report.pdf", 1000)}},
       R"({"name":"report.pdf","size":1000,"files":1,"sizes":[1000]})", {"zof-metadata.json", "report.pdf"}},
      {"folder", {"photos", {entry("a.jpg", 10), entry("sub/b.jpg", 20)}},
       R"({"name":"photos","size":30,"files":2,"sizes":[10,20]})", {"zof-metadata.json", "a.jpg", "sub/b.jpg"}},
      {"a file named like the record", {"stuff", {entry("zof-metadata.json", 7), entry("z", 1)}},
       R"({"name":"stuff","size":8,"files":2,"sizes":[7,1]})", {"zof-metadata.json", "zof-metadata.json", "z"}},
      {"quote and backslash: escaped in the record, raw in the names",
       {"q\"b\\", {entry("q\"b\\", 3)}}, R"({"name":"q\"b\\","size":3,"files":1,"sizes":[3]})",
       {"zof-metadata.json", "q\"b\\"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case, so nothing stored by an earlier one can satisfy the checks.
    TempDir dir;
    const Built b = build(dir, c.share);
    EXPECT_EQ(b.root.format(), store::BlobFormat::HashSeq);
    EXPECT_EQ(b.record, c.record);
    EXPECT_EQ(names_of(b), c.names);
    // ASSERT, because the loop below indexes one entry past each file's own number.
    ASSERT_EQ(b.entries.size(), c.share.entries.size() + 1);
    // The entry must carry the hash of exactly the expected text, so a single changed byte in the
    // encoding shows here too.
    EXPECT_EQ(b.entries[0].hash, blake3::hash(as_bytes(c.record)));
    for (std::size_t i = 0; i < c.share.entries.size(); ++i) {
      EXPECT_EQ(b.entries[i + 1].hash.bytes, c.share.entries[i].hash) << i;
    }
    // The root tag alone keeps the record and the names alive.
    ASSERT_TRUE(b.store->collect_garbage().ok());
    // Only the collection and the record are read after the collection of garbage, since the
    // files' contents were never stored.
    EXPECT_TRUE(store::load_collection(*b.store, b.root.hash()).ok());
    EXPECT_TRUE(b.store->read_bytes(b.entries[0].hash, kMaxShareRecordSize).ok());
  }
}

// Entries are kept by position, not merged by content: the record and two files make three, and
// the total counts the shared four bytes twice.
TEST(BuildShareRecord, IdenticalContentsKeepTwoEntriesWithOneHash) {
  TempDir dir;
  const PreparedShare share{"twins", {entry("one.txt", 4, "same"), entry("two.txt", 4, "same")}};
  const Built b = build(dir, share);
  ASSERT_EQ(b.entries.size(), 3u);
  EXPECT_EQ(b.entries[1].hash, b.entries[2].hash);
  EXPECT_EQ(b.record, R"({"name":"twins","size":8,"files":2,"sizes":[4,4]})");
}

TEST(BuildShareRecord, FailuresNameTheirStep) {
  TempDir dir;
  auto s = *store::Store::open(dir / "s");
  // The share's own name is good, so the record is encoded and stored before the file's name stops
  // the work.
  auto bad_name = build_share_record(*s, {"ok", {entry("bad\xff", 1)}});
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error().message(), "cannot store collection");
  // Here encoding fails, before anything reaches the store.
  auto bad_share = build_share_record(*s, {"bad\xfe", {entry("x", 1)}});
  ASSERT_FALSE(bad_share.ok());
  EXPECT_EQ(bad_share.error().message(), "cannot encode metadata");
  // Shut down last, as the two cases above need a working store. The next call encodes its record
  // and then fails at its first write.
  ASSERT_TRUE(s->shutdown().ok());
  auto closed = build_share_record(*s, {"ok", {entry("x", 1)}});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().to_string(), "cannot store metadata: the store is shut down");
}

// --- Reading records ---------------------------------------------------------------

TEST(ParseShareRecord, AcceptsWhatTheFormatAllows) {
  struct Case {
    const char* what;
    std::string json;
    ShareRecord want;
  };
  const Case cases[] = {
      {"full", R"({"name":"photos","size":30,"files":2,"sizes":[10,20]})", {"photos", 30, 2, {10, 20}}},
      {"files and sizes absent", R"({"name":"a.bin","size":5})", {"a.bin", 5, 1, {}}},
      {"other order, spaces, unknown keys of any kind",
       " {\n \"x\": {\"name\": 1, \"y\": [[], {}]}, \"sizes\" : [ 1 ] ,\"size\":1, \"name\":\"n\", \"z\":null, "
       "\"w\": -1.5e3 } \n\t",
       {"n", 1, 1, {1}}},
      {"largest numbers", R"({"name":"","size":18446744073709551615,"files":18446744073709551615,"sizes":[0]})",
       {"", UINT64_MAX, UINT64_MAX, {0}}},
      {"escapes in the name", R"({"name":"q\"b\\\u00e9\ud83d\ude00\/","size":0})", {"q\"b\\é😀/", 0, 1, {}}},
      {"empty sizes", R"({"name":"n","size":0,"sizes":[]})", {"n", 0, 1, {}}},
  };
  for (const auto& c : cases) {
    auto r = parse_share_record(as_bytes(c.json));
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
    // Compares the four fields at once, so defaults for absent keys are checked as well.
    EXPECT_EQ(*r, c.want) << c.what;
  }
}

// Two kinds of refusal meet here: those RecordHandler words itself, and those of the parser, which
// are reported as invalid JSON.
TEST(ParseShareRecord, RefusesEverythingElse) {
  struct Case {
    const char* what;
    std::string json;
    // A fragment that must occur in the full message, enough to tell which check refused the text.
    const char* error;
  };
  // 18446744073709551616 is one more than the largest 64-bit value. The too-deep case hides 40
  // arrays under an unknown key, whose value would otherwise be ignored, so the depth limit of 32
  // is what refuses it.
  const Case cases[] = {
      {"empty", "", "not valid JSON"},
      {"array", "[]", "not one object"},
      {"string", R"("x")", "not one object"},
      {"number", "1", "not one object"},
      {"no name", R"({"size":1})", "no \"name\""},
      {"no size", R"({"name":"n"})", "no \"size\""},
      {"repeated name", R"({"name":"a","name":"b","size":1})", "\"name\" is repeated"},
      {"repeated unknown key", R"({"name":"a","x":1,"size":1,"x":2})", "\"x\" is repeated"},
      {"name a number", R"({"name":1,"size":1})", "\"name\" is a number"},
      {"name null", R"({"name":null,"size":1})", "\"name\" is a null"},
      {"size a string", R"({"name":"n","size":"1"})", "\"size\" is a string"},
      {"size negative", R"({"name":"n","size":-1})", "not an unsigned 64-bit integer"},
      {"size a fraction", R"({"name":"n","size":1.5})", "not an unsigned 64-bit integer"},
      {"size with exponent", R"({"name":"n","size":1e3})", "not an unsigned 64-bit integer"},
      {"size too large", R"({"name":"n","size":18446744073709551616})", "not an unsigned 64-bit integer"},
      {"files a boolean", R"({"name":"n","size":1,"files":true})", "\"files\" is a boolean"},
      {"sizes an object", R"({"name":"n","size":1,"sizes":{}})", "\"sizes\" is a object"},
      {"sizes holds a string", R"({"name":"n","size":1,"sizes":[1,"2"]})", "\"sizes\" holds a string"},
      {"sizes holds an array", R"({"name":"n","size":1,"sizes":[[1]]})", "\"sizes\" holds a array"},
      {"sizes holds a negative", R"({"name":"n","size":1,"sizes":[-3]})", "not an unsigned 64-bit integer"},
      {"text after the object", R"({"name":"n","size":1} x)", "text after its object"},
      {"second object", R"({"name":"n","size":1}{})", "text after its object"},
      {"comment", R"({"name":"n",/*c*/"size":1})", "not valid JSON"},
      {"trailing comma", R"({"name":"n","size":1,})", "not valid JSON"},
      {"invalid UTF-8", "{\"name\":\"\xc3\x28\",\"size\":1}", "not valid JSON"},
      {"unterminated", R"({"name":"n","size":1)", "not valid JSON"},
      {"too deep", R"({"name":"n","size":1,"x":)" + std::string(40, '[') + std::string(40, ']') + "}",
       "not valid JSON"},
  };
  for (const auto& c : cases) {
    auto r = parse_share_record(as_bytes(c.json));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.what << ": " << r.error().to_string();
  }
}

TEST(ParseShareRecord, BoundsSizeAndEntryCount) {
  // Builds a record with n sizes, all zero: n = 3 gives [0,0,0].
  auto record_with = [](std::uint64_t n) {
    std::string s = R"({"name":"n","size":1,"sizes":[)";
    for (std::uint64_t i = 0; i < n; ++i) s += i == 0 ? "0" : ",0";
    return s + "]}";
  };
  // A million zeros and their commas take 1,999,999 bytes, far below the byte limit, so this and
  // the next case meet the entry cap alone.
  auto at_cap = parse_share_record(as_bytes(record_with(kMaxShareRecordSizes)));
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().to_string();
  EXPECT_EQ(at_cap->sizes.size(), kMaxShareRecordSizes);
  auto over = parse_share_record(as_bytes(record_with(kMaxShareRecordSizes + 1)));
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().to_string().find("more than 1000000 entries"), std::string::npos);

  // The padding alone is as long as the limit, so the text around it takes the record over. It
  // sits under an unknown key in valid JSON, which leaves the size as the only ground for refusal.
  std::string huge = R"({"name":"n","size":1,"pad":")" + std::string(kMaxShareRecordSize, 'x') + "\"}";
  auto too_big = parse_share_record(as_bytes(huge));
  ASSERT_FALSE(too_big.ok());
  // This wording belongs to the byte limit; the entry cap's message has a number right after "more
  // than".
  EXPECT_NE(too_big.error().to_string().find("more than the"), std::string::npos);
}

}  // namespace
}  // namespace zof::peer
