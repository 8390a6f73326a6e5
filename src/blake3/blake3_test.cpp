/*
 * Checks the hasher from the outside in. Published vectors first pin down hash() and the extended
 * output; hash() then serves as the reference for incremental updates, for hash_parallel() and for
 * a root rebuilt from tree primitives. In turn, subtree_cv() and parent_cv() are the references
 * for the calls that handle many nodes at once. Inputs come from fixed seeds or a fixed pattern,
 * so a failing size or trial fails again on the next run.
 */
#include "blake3/blake3.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <vector>

namespace zof::blake3 {
namespace {

// The pattern wraps after 251 bytes, which does not divide the chunk length, so neighbouring
// chunks differ: chunk 1 starts at index 1024 and holds 1024 % 251 = 20 first, where chunk 0
// starts with 0. Mixing up two of them would therefore show in the hash.
Bytes pattern_input(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

// Eight bytes are taken from each draw while they fit, then one draw is spent per remaining byte:
// n = 11 uses one draw for bytes 0 to 7 and three more for the tail. The same n and seed give the
// same bytes again on the same machine.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  Bytes b(n);
  std::mt19937_64 rng(seed);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(b.data() + i, &v, 8);
  }
  for (; i < n; ++i) b[i] = static_cast<std::uint8_t>(rng());
  return b;
}

// The published BLAKE3 test vectors, hash mode: input i % 251 of each length,
// 131 bytes of extended output (the first 32 are the default hash).
struct Vector {
  // Number of pattern_input() bytes to hash.
  std::size_t input_len;
  // Lower-case hex, 262 digits for 131 bytes; the test slices it by digit, so byte k starts at
  // digit 2k.
  const char* output;
};
// Many lengths come in pairs around a chunk boundary. 1024 bytes are a single chunk that is itself
// the root, while 1025 need a second chunk and a parent above both. 31744 and 102400 bytes are 31
// and 100 chunks, whose trees are not perfectly balanced.
const Vector kVectors[] = {
    {0,
     "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09f"
     "cd333050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660afe6c99ef9e0c52b92e7393024a80459"
     "cf91f476f9ffdbda7001c22e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d"},
    {1,
     "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d"
     "1a5ffb86342d9c0b64aca3bce1d31f60adfa137b358ad4d79f97b47c3d5e79f179df87a3b9776ef8325f8329"
     "886ba42f07fb138bb502f4081cbcec3195c5871e6c23e2cc97d3c69a613eba131e5f1351f3f1da786545e5"},
    {1023,
     "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11a182d27a591b05592b156075"
     "00e1e8dd56bc6c7fc063715b7a1d737df5bad3339c56778957d870eb9717b57ea3d9fb68d1b55127bba6a906"
     "a4a24bbd5acb2d123a37b28f9e9a81bbaae360d58f85e5fc9d75f7c370a0cc09b6522d9c8d822f2f28f485"},
    {1024,
     "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8505b95d8"
     "fcec83a98a6a96ea5109d2c179c47a387ffbb404756f6eeae7883b446b70ebb144527c2075ab8ab204c0086b"
     "b22b7c93d465efc57f8d917f0b385c6df265e77003b85102967486ed57db5c5ca170ba441427ed9afa684e"},
    {1025,
     "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e"
     "52bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cd"
     "c98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a"},
    {2048,
     "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a9a60bf80001410ec9eea6698"
     "cd537939fad4749edd484cb541aced55cd9bf54764d063f23f6f1e32e12958ba5cfeb1bf618ad094266d4fc3"
     "c968c2088f677454c288c67ba0dba337b9d91c7e1ba586dc9a5bc2d5e90c14f53a8863ac75655461cea8f9"},
    {2049,
     "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303096de31d71d74103403822a2e"
     "0bc1eb193e7aecc9643a76b7bbc0c9f9c52e8783aae98764ca468962b5c2ec92f0c74eb5448d519713e09413"
     "719431c802f948dd5d90425a4ecdadece9eb178d80f26efccae630734dff63340285adec2aed3b51073ad3"},
    {3072,
     "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd29a3f6b0b978d6608335c09dc"
     "94ccf682f9951cdfc501bfe47b9c9189a6fc7b404d120258506341a6d802857322fbd20d3e5dae05b95c8879"
     "3fa83db1cb08e7d8008d1599b6209d78336e24839724c191b2a52a80448306e0daa84a3fdb566661a37e11"},
    {3073,
     "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd39a27ae3b79d68d89da9bf25b"
     "c27139ae65a324918a5f9b7828181e52cf373c84f35b639b7fccbb985b6f2fa56aea0c18f531203497b8bbd3"
     "a07ceb5926f1cab74d14bd66486d9a91eba99059a98bd1cd25876b2af5a76c3e9eed554ed72ea952b603bf"},
    {4096,
     "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e9690289e9409ddb1b99768eafe1"
     "623da896faf7e1114bebeadc1be30829b6f8af707d85c298f4f0ff4d9438aef948335612ae921e76d411c3a9"
     "111df62d27eaf871959ae0062b5492a0feb98ef3ed4af277f5395172dbe5c311918ea0074ce0036454f620"},
    {4097,
     "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb99505f91b0b5600a11251652eac"
     "fa9497b31cd3c409ce2e45cfe6c0a016967316c426bd26f619eab5d70af9a418b845c608840390f361630bd4"
     "97b1ab44019316357c61dbe091ce72fc16dc340ac3d6e009e050b3adac4b5b2c92e722cffdc46501531956"},
    {5120,
     "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833acc61c8fdc114a2010ce8038"
     "c853e121e1544985133fccdd0a2d507e8e615e611e9a0ba4f47915f49e53d721816a9198e8b30f12d20ec368"
     "9989175f1bf7a300eee0d9321fad8da232ece6efb8e9fd81b42ad161f6b9550a069e66b11b40487a5f5059"},
    {5121,
     "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff96adaab0613a6146cdaabe49"
     "8c3a94e529d3fc1da2bd08edf54ed64d40dcd6777647eac51d8277d70219a9694334a68bc8f0f23e20b0ff70"
     "ada6f844542dfa32cd4204ca1846ef76d811cdb296f65e260227f477aa7aa008bac878f72257484f2b6c95"},
    {6144,
     "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca2054d742022da6fdda444ebc384"
     "b04a54c3ac5839b49da7d39f6d8a9db03deab32aade156c1c0311e9b3435cde0ddba0dce7b26a376cad12129"
     "4b689193508dd63151603c6ddb866ad16c2ee41585d1633a2cea093bea714f4c5d6b903522045b20395c83"},
    {6145,
     "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f18a2cfdd73c6e39dd75ce7c1"
     "c6e3ef238fd54465f053b25d21044ccb2093beb015015532b108313b5829c3621ce324b8e14229091b7c93f3"
     "2db2e4e63126a377d2a63a3597997d4f1cba59309cb4af240ba70cebff9a23d5e3ff0cdae2cfd54e070022"},
    {7168,
     "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a5707c321c83361793b9af62a"
     "40f43b523df1c8633cecb4cd14d00bdc79c78fca5165b863893f6d38b02ff7236c5a9a8ad2dba87d24c547ca"
     "b046c29fc5bc1ed142e1de4763613bb162a5a538e6ef05ed05199d751f9eb58d332791b8d73fb74e4fce95"},
    {7169,
     "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e781798a8b20534be1ca9eb2ae2df"
     "3fae2ea60e48c6fb0b850b1385b5de0fe460dbe9d9f9b0d8db4435da75c601156df9d047f4ede008732eb17a"
     "dc05d96180f8a73548522840779e6062d643b79478a6e8dbce68927f36ebf676ffa7d72d5f68f050b119c8"},
    {8192,
     "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a635fe51a27db045a567c1ad51b"
     "e5aa34c01c6651c4d9b5b5ac5d0fd58cf18dd61a47778566b797a8c67df7b1d60b97b19288d2d877bb2df417"
     "ace009dcb0241ca1257d62712b6a4043b4ff33f690d849da91ea3bf711ed583cb7b7a7da2839ba71309bbf"},
    {8193,
     "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3bb2282aa69be089359ea1154b"
     "9a9286c4a56af4de975a9aa4a5c497654914d279bea60bb6d2cf7225a2fa0ff5ef56bbe4b149f3ed15860f78"
     "b4e2ad04e158e375c1e0c0b551cd7dfc82f1b155c11b6b3ed51ec9edb30d133653bb5709d1dbd55f4e1ff6"},
    {16384,
     "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde49d764c270176e53e97bdffa5"
     "8d549073f2c660be0e81293767ed4e4929f9ad34bbb39a529334c57c4a381ffd2a6d4bfdbf1482651b172aa8"
     "83cc13408fa67758a3e47503f93f87720a3177325f7823251b85275f64636a8f1d599c2e49722f42e93893"},
    {31744,
     "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47860cc51f2b0c28a7b77304bd"
     "55fe73af663c02d3f52ea053ba43431ca5bab7bfea2f5e9d7121770d88f70ae9649ea713087d1914f7f31214"
     "7e247f87eb2d4ffef0ac978bf7b6579d57d533355aa20b8b77b13fd09748728a5cc327a8ec470f4013226f"},
    {102400,
     "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085e01c59dab908c04c3342b816"
     "941a26d69c2605ebee5ec5291cc55e15b76146e6745f0601156c3596cb75065a9c57f35585a52e1ac70f6913"
     "1c23d611ce11ee4ab1ec2c009012d236648e77be9295dd0426f29b764d65de58eb7d01dd42248204f45f8e"},
};

TEST(Blake3, PublishedVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.input_len);
    const Bytes input = pattern_input(v.input_len);
    const std::string expected = v.output;
    // 64 hex digits are the 32 bytes of the default hash.
    EXPECT_EQ(hash(input).to_hex(), expected.substr(0, 64));

    Hasher h;
    h.update(input);
    // 131 bytes span two full 64-byte output blocks and three bytes of a third, so the output has
    // to continue past one compression and stop inside a block.
    Bytes xof(131);
    h.finalize_xof(xof);
    EXPECT_EQ(to_hex(xof), expected);
    // Output read from an offset continues the same stream.
    Bytes tail(131 - 70);
    // Byte 70 lies six bytes into the second output block, so the read starts in mid-block. The 61
    // bytes left correspond to the digits from 2 * 70 = 140 onwards. The earlier read left no
    // position behind: finalize_xof() is const and takes its start from seek alone.
    h.finalize_xof(tail, 70);
    EXPECT_EQ(to_hex(tail), expected.substr(140));
  }
}

TEST(Blake3, IncrementalUpdatesMatchOneShot) {
  // Sizes sit on and just past chunk and power-of-two boundaries, where the hasher must decide
  // whether a finished node can still be the root. Size 0 skips the update loop below and
  // finalises an untouched hasher.
  const std::size_t sizes[] = {0,         1,          64,          1023,          1024,
                               1025,      4096 + 3,   16384,       16385,         65536,
                               1 << 20,   (1 << 20) + 1, 3 * (1 << 20) + 777};
  std::mt19937_64 rng(11);
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes data = random_bytes(size, size + 1);
    const Hash expected = hash(data);
    // Several random ways to cut the input, including empty pieces, single
    // bytes and pieces much larger than a chunk.
    for (int trial = 0; trial < 4; ++trial) {
      Hasher h;
      std::size_t pos = 0;
      while (pos < size) {
        // Upper bound of a piece for this trial: 3 bytes keep filling the block buffer, 1500 cross
        // chunk boundaries at odd places, 70000 can take whole subtrees in one update, and the
        // last trial may pass the entire input at once.
        std::size_t max_piece = trial == 0 ? 3 : trial == 1 ? 1500 : trial == 2 ? 70000 : size;
        // The + 1 lets the full bound be drawn, and 0 as well, which gives the empty updates. The
        // minimum keeps the last piece inside the data, so pos ends exactly at size.
        std::size_t piece = std::min<std::size_t>(rng() % (max_piece + 1), size - pos);
        h.update(ByteSpan(data).subspan(pos, piece));
        pos += piece;
      }
      EXPECT_EQ(h.count(), size);
      EXPECT_EQ(h.finalize(), expected) << "trial " << trial;
      // finalize() does not disturb the state: more input still hashes on.
      h.update(as_bytes("x"));
      Bytes more = data;
      more.push_back('x');
      // At size 1024 the extra byte turns the lone chunk from the root into a left child, so this
      // fails if finalize() had stored a root-flagged value in the hasher.
      EXPECT_EQ(h.finalize(), hash(more));
    }
  }
}

TEST(Blake3, ParallelMatchesSerial) {
  // Sizes below, at and around whole mebibytes. The last one ends with 4097 bytes past 11 MiB, so
  // its final chunk holds a single byte and the tree is lopsided.
  const std::size_t sizes[] = {0, 1000, 1 << 20, (1 << 20) + 1, 2 * (1 << 20) - 1,
                               5 * (1 << 20) + 123, 8 * (1 << 20), 11 * (1 << 20) + 4097};
  for (std::size_t size : sizes) {
    const Bytes data = random_bytes(size, 3 * size + 7);
    const Hash expected = hash(data);
    // 0 asks for default_threads(), 1 allows no real split, and 3 does not match the two-way
    // branching of the tree. The thread count may change how work is shared but not the result.
    for (unsigned threads : {0U, 1U, 2U, 3U, 8U}) {
      EXPECT_EQ(hash_parallel(data, threads), expected) << size << " bytes, " << threads << " threads";
    }
  }
}

// Rebuilds the root from the tree primitives, splitting the way BLAKE3 does:
// the left subtree is the largest power of two of chunks that leaves at
// least one byte for the right.
Hash root_from_primitives(ByteSpan data) {
  // Rounds up, so a short last chunk counts. The input must exceed one chunk: with chunks = 1 the
  // left part below would be empty, which subtree_cv() does not accept, and such an input has no
  // parent at its root.
  std::size_t chunks = (data.size() + kChunkLen - 1) / kChunkLen;
  // Subtracting 1 keeps the right side non-empty when the count is a power of two. 16384 bytes are
  // 16 chunks, bit_floor(15) = 8, so the halves are equal; 16385 bytes are 17 chunks,
  // bit_floor(16) = 16, and one byte goes right.
  std::size_t left = std::bit_floor(chunks - 1) * kChunkLen;
  // The right subtree is given its real chunk index because each chunk's number enters its
  // compression; starting it at 0 would give another chaining value.
  return parent_root(subtree_cv(data.first(left), 0),
                     subtree_cv(data.subspan(left), left / kChunkLen));
}

TEST(Blake3, TreePrimitivesRebuildTheRoot) {
  // Starts at 1025, the smallest input with a parent node as its root.
  const std::size_t sizes[] = {1025, 2048, 3000, 16384, 16385, 65536 + 1, 300000, (1 << 20) + 5,
                               (4 << 20)};
  for (std::size_t size : sizes) {
    const Bytes data = random_bytes(size, size);
    EXPECT_EQ(root_from_primitives(data), hash(data)) << size;
  }
}

TEST(Blake3, ManySubtreesAtOnceMatchOneByOne) {
  // Each first_chunk is a multiple of 2^log2_chunks, as a subtree requires: for log2 5, chunk 32 *
  // 7 is the eighth slot of 32 chunks. Counts such as 9, 33 and 37 leave a remainder after full
  // kernel passes, and 1ULL << 36 needs the upper half of the 64-bit counter.
  struct Case {
    unsigned log2_chunks;
    std::size_t count;
    std::uint64_t first_chunk;
  } cases[] = {{0, 1, 0},   {0, 37, 5},        {1, 9, 2},   {4, 1, 16},   {4, 33, 48},
               {4, 16, 0},  {5, 3, 32 * 7},    {8, 2, 256}, {9, 3, 512 * 5}, {4, 5, 1ULL << 36}};
  for (const auto& c : cases) {
    const std::size_t per = std::size_t{1} << c.log2_chunks;
    const Bytes data = random_bytes(c.count * per * kChunkLen, c.count + c.log2_chunks);
    std::vector<Hash> wide(c.count);
    subtree_cvs(data, c.first_chunk, c.log2_chunks, wide);
    for (std::size_t i = 0; i < c.count; ++i) {
      // Subtree i covers chunks i * per to (i + 1) * per - 1 of data and is numbered from
      // first_chunk. In the case {1, 9, 2}, subtree 3 starts at byte 6 * 1024 and is chunk 2 + 6 =
      // 8.
      Hash one = subtree_cv(ByteSpan(data).subspan(i * per * kChunkLen, per * kChunkLen),
                            c.first_chunk + i * per);
      EXPECT_EQ(wide[i], one) << "log2 " << c.log2_chunks << " subtree " << i;
    }
  }
  // Chunks at unrelated addresses with consecutive numbers.
  {
    const Bytes data = random_bytes(40 * kChunkLen, 77);
    std::vector<const std::uint8_t*> chunks;
    // 7 and 40 share no factor, so the 19 pointers are distinct and jump about: chunks 0, 7, 14,
    // 21, 28, 35, then 42 % 40 = 2.
    for (std::size_t i = 0; i < 19; ++i) chunks.push_back(data.data() + ((i * 7) % 40) * kChunkLen);
    std::vector<Hash> out(chunks.size());
    chunk_cvs(chunks, 1000, out);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(out[i], subtree_cv({chunks[i], kChunkLen}, 1000 + i)) << "chunk " << i;
    }
  }
  // Scattered subtrees at unrelated positions, more than one batch's worth.
  std::mt19937_64 rng(12);
  // 8 is the largest log2_chunks that subtree_cvs_at() takes.
  for (unsigned log2_chunks : {0U, 4U, 8U}) {
    const std::size_t per = std::size_t{1} << log2_chunks;
    // Gives 603 subtrees of one chunk, 40 of 16 chunks or 5 of 256 chunks, so the hashed data
    // stays above 600 chunks each time.
    const std::size_t count = 600 / per + 3;
    const Bytes data = random_bytes(count * per * kChunkLen, log2_chunks);
    std::vector<ByteSpan> subtrees;
    std::vector<std::uint64_t> firsts;
    for (std::size_t i = 0; i < count; ++i) {
      subtrees.push_back(ByteSpan(data).subspan(i * per * kChunkLen, per * kChunkLen));
      // Multiplying by per keeps each start aligned to the subtree's size. The data lies back to
      // back, but the chunk numbers are unrelated, so a counter derived from a neighbour would be
      // caught.
      firsts.push_back((rng() % 100000) * per);
    }
    std::vector<Hash> wide(count);
    subtree_cvs_at(subtrees, firsts, log2_chunks, wide);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(wide[i], subtree_cv(subtrees[i], firsts[i])) << "log2 " << log2_chunks << " subtree " << i;
    }
  }
}

TEST(Blake3, ParentsAtOnceMatchOneByOne) {
  // Counts fall on both sides of 8 and 16, the lane counts of the wider kernels, so full passes
  // and leftovers both occur.
  for (std::size_t count : {1, 2, 7, 8, 15, 16, 17, 40, 300}) {
    const Bytes raw = random_bytes(64 * count, count);
    std::vector<Hash> pairs(2 * count);
    // Copying raw bytes over the array works because a Hash is exactly 32 bytes: each pair takes
    // 64 of them, one parent block.
    std::memcpy(pairs.data(), raw.data(), raw.size());
    std::vector<Hash> out(count);
    parent_cvs(pairs, out);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(out[i], parent_cv(pairs[2 * i], pairs[2 * i + 1])) << count << " " << i;
    }
  }
  // Root and non-root parents differ (the root flag takes part).
  Hash a{}, b{};
  b.bytes[0] = 1;
  EXPECT_NE(parent_cv(a, b), parent_root(a, b));
}

TEST(Blake3, HashHexRoundTrip) {
  Hash h = hash(as_bytes("abc"));
  auto back = Hash::from_hex(h.to_hex());
  // Must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
  EXPECT_FALSE(Hash::from_hex("abcd").ok());
  // The length is right here and only the digits are wrong, so this reaches a different check from
  // the short text above.
  EXPECT_FALSE(Hash::from_hex(std::string(64, 'g')).ok());
}

}  // namespace
}  // namespace zof::blake3
