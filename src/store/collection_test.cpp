/*
 * Pins the byte layout of collections and the errors for bad ones. The first tests work on byte
 * strings alone; the last two go through a real store in a temporary folder, once with a good
 * collection and once with broken roots. The failure tests are tables whose rows give a blob or
 * root, its limits and a part of the expected message, so a case that fails for another reason is
 * caught too.
 */
#include "store/collection.hpp"

#include <gtest/gtest.h>

#include "store/test_support.hpp"

namespace zof::store {
namespace {

using testing::TempDir;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(CollectionNames, EncodesTheStandardLayout) {
  const Bytes enc = encode_names({"zof-metadata.json", "a", ""});
  using namespace std::string_literals;
  // \x03 is the name count and \x11 is 17, the length of "zof-metadata.json". The literal is split
  // before "a" because \x01a would be read as one hex escape, and the s suffix keeps the final
  // zero byte, the empty name's length.
  EXPECT_EQ(enc, bytes_of("CollectionV0.\x03\x11zof-metadata.json\x01" "a\x00"s));
  // A name of 200 bytes has a two-byte length.
  const Bytes long_enc = encode_names({std::string(200, 'x')});
  // Index 13 is the first byte after the magic and holds the count. The length 200 is 72 + 128:
  // the low seven bits, 0x48, with the continuation bit give 0xc8, and the remaining 1 follows.
  EXPECT_EQ(long_enc[13], 1);
  EXPECT_EQ(long_enc[14], 0xc8);
  EXPECT_EQ(long_enc[15], 0x01);
}

TEST(CollectionNames, RoundTripsAnyUtf8Names) {
  // The last name is exactly as long as the default limit allows, so this also checks that the
  // limit is inclusive. Quotes, backslashes, slashes and an empty name must all come back
  // unchanged.
  const std::vector<std::string> names = {"zof-metadata.json", "report \"final\".pdf", "back\\slash",
                                          "sub/dir/ü✓.txt", "", std::string(4096, 'n')};
  auto back = decode_names(encode_names(names));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, names);
}

TEST(CollectionNames, RejectsMalformedAndOversizedInput) {
  const Bytes magic = bytes_of("CollectionV0.");
  auto with = [&](std::initializer_list<std::uint8_t> tail) {
    Bytes b = magic;
    b.insert(b.end(), tail);
    return b;
  };
  // Limits low enough to be crossed by a few bytes. Rows with {} use the defaults, so that they
  // fail on form and not on size.
  CollectionLimits small;
  small.max_entries = 2;
  small.max_name_len = 3;
  small.max_names_blob = 40;
  struct Case {
    const char* name;
    Bytes blob;
    CollectionLimits limits;
    const char* error;
  };
  // The bytes 81 00 spell 1 in two bytes where one is enough. ff ff 03 is 65535, below the default
  // entry cap but more than the zero bytes that follow. The last blob has 13 + 2 + 28 = 43 bytes,
  // so it is refused for its size before its header is looked at.
  const Case cases[] = {
      {"empty", {}, {}, "no valid header"},
      {"wrong magic", bytes_of("CollectionV1.\x01\x01x"), {}, "no valid header"},
      {"magic only", magic, {}, "name count is malformed"},
      {"overlong count varint", with({0x81, 0x00}), {}, "name count is malformed"},
      {"count beyond the cap", with({0x03, 0x01, 'a', 0x01, 'b', 0x01, 'c'}), small, "more than the 2 allowed"},
      {"count beyond the bytes", with({0xff, 0xff, 0x03}), {}, "truncated"},
      {"truncated name", with({0x01, 0x05, 'a', 'b'}), {}, "truncated"},
      {"missing name", with({0x02, 0x01, 'a'}), {}, "name 2 is malformed"},
      {"overlong length varint", with({0x01, 0x81, 0x00, 'a'}), {}, "name 1 is malformed"},
      {"name beyond the cap", with({0x01, 0x04, 'a', 'b', 'c', 'd'}), small, "more than the 3 allowed"},
      {"not UTF-8", with({0x01, 0x02, 0xc3, 0x28}), {}, "not valid UTF-8"},
      {"trailing bytes", with({0x01, 0x01, 'a', 0x00}), {}, "followed by unexpected bytes"},
      {"blob beyond the cap", with({0x01, 0x1c, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n',
                                    'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z', '0', '1'}),
       small, "more than the 40 allowed"},
  };
  for (const auto& c : cases) {
    auto r = decode_names(c.blob, c.limits);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.name << ": " << r.error().to_string();
  }
}

TEST(CollectionHashSeq, WholeHashesWithinTheCap) {
  Bytes three(96);
  // Byte 32 is the first byte of the second hash, so finding the 7 there shows that the sequence
  // is split at the right offsets.
  three[32] = 7;
  auto ok = decode_hash_seq(three, 3);
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[1].bytes[0], 7);
  EXPECT_FALSE(decode_hash_seq(three, 2).ok());
  EXPECT_FALSE(decode_hash_seq(Bytes(95), 10).ok());
  // No bytes means no hashes, which fits even a cap of zero.
  EXPECT_TRUE(decode_hash_seq({}, 0)->empty());
}

TEST(Collection, StoreAndLoadKeepOrderDuplicatesAndNames) {
  TempDir dir;
  auto store = *Store::open(dir / "s");
  auto a = store->add_bytes(as_bytes("same"));
  auto b = store->add_bytes(as_bytes("other"));
  ASSERT_TRUE(a.ok() && b.ok());
  // One name appears twice with different content, and three entries share one hash. A reader that
  // merged either kind of duplicate would return a different list.
  const std::vector<CollectionEntry> entries = {
      {"zof-metadata.json", b->hash()}, {"x.txt", a->hash()}, {"sub/y.txt", a->hash()}, {"zof-metadata.json", a->hash()}};
  auto root = store_collection(*store, entries);
  ASSERT_TRUE(root.ok()) << root.error().to_string();
  EXPECT_EQ(root->format(), BlobFormat::HashSeq);
  auto back = load_collection(*store, root->hash());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, entries);

  // The root is the names blob's hash, then the entries' hashes.
  auto seq = store->read_bytes(root->hash(), 1000);
  ASSERT_TRUE(seq.ok());
  // Four entries plus the names blob make five hashes, with nothing removed for the repeated
  // content.
  ASSERT_EQ(seq->size(), 5u * 32);
  const Bytes names = encode_names({"zof-metadata.json", "x.txt", "sub/y.txt", "zof-metadata.json"});
  EXPECT_EQ(0, std::memcmp(seq->data(), blake3::hash(names).data(), 32));
  // Offset 64 is the third hash, after the names blob's and the first entry's, so it belongs to
  // "x.txt".
  EXPECT_EQ(0, std::memcmp(seq->data() + 64, a->hash().data(), 32));

  // The root tag alone keeps all of it.
  a = TempTag{};
  b = TempTag{};
  ASSERT_TRUE(store->collect_garbage().ok());
  EXPECT_TRUE(load_collection(*store, root->hash()).ok());
  EXPECT_EQ(store->list_complete().size(), 4u);  // root, names, two contents
}

TEST(Collection, LoadRefusesInconsistentOrMissingParts) {
  TempDir dir;
  auto store = *Store::open(dir / "s");
  // Holds the tags of everything added below, so the blobs stay protected until the test ends.
  std::vector<TempTag> keep;
  auto add = [&](ByteSpan b) {
    keep.push_back(std::move(store->add_bytes(b)).value());
    return keep.back().hash();
  };
  const Hash names2 = add(encode_names({"a", "b"}));
  const Hash content = add(as_bytes("c"));
  // Builds a root from any list of hashes without going through store_collection, which would
  // always write matching counts.
  auto seq = [&](std::vector<Hash> hs) {
    Bytes b;
    for (const auto& h : hs) b.insert(b.end(), h.bytes.begin(), h.bytes.end());
    keep.push_back(std::move(store->add_hash_seq(b)).value());
    return keep.back().hash();
  };
  // One entry allows two hashes, or 64 bytes. The root of three hashes in the table has 96, so the
  // read itself refuses it before any decoding.
  CollectionLimits one;
  one.max_entries = 1;
  struct Case {
    const char* name;
    Hash root;
    CollectionLimits limits;
    const char* error;
  };
  // The rows follow the order of the checks in load_collection only loosely, but each stops at a
  // single one. Four hashes, for instance, leave three entries after the names blob's, against two
  // names, while the last row has matching numbers of bytes but uses plain content as its names
  // blob.
  const Case cases[] = {
      {"root unknown", blake3::hash(as_bytes("nothing")), {}, "cannot read the collection's root"},
      {"root not whole hashes", add(Bytes(33)), {}, "root is malformed"},
      {"root empty", seq({}), {}, "root is empty"},
      {"names blob missing", seq({blake3::hash(as_bytes("gone")), content}), {}, "cannot read the collection's names"},
      {"fewer names than hashes", seq({names2, content, content, content}), {}, "names 2 entries but its root lists 3"},
      {"more names than hashes", seq({names2, content}), {}, "names 2 entries but its root lists 1"},
      {"root beyond the cap", seq({names2, content, content}), one, "more than the 64 allowed"},
      {"names are not names", seq({content, content}), {}, "no valid header"},
  };
  for (const auto& c : cases) {
    auto r = load_collection(*store, c.root, c.limits);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.name << ": " << r.error().to_string();
  }
}

}  // namespace
}  // namespace zof::store
