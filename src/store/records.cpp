/*
 * Turns the two kinds of record into bytes and back. An encoder appends the magic, then the fields
 * in a fixed order, then the seal over all of it; a decoder checks magic and seal before it reads
 * a field, and refuses bytes left after the last one. Fields carry no names, so each encoder and
 * its decoder must change together. The partial record also stores its body length, because old
 * bytes may follow it in its slot, while the reference record must fill its input exactly.
 */
#include "store/records.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/diag.hpp"
#include "blake3/blake3.hpp"
#include "verified/tree.hpp"

namespace zof::store {
namespace {

constexpr std::string_view kPartialMagic = "zofpart2";
constexpr std::string_view kRefMagic = "zofref01";
constexpr std::size_t kSealLen = 16;
// The largest group count of any blob (sizes are 64-bit).
constexpr std::uint64_t kMaxGroups = (UINT64_MAX / verified::kGroupLen) + 1;
constexpr std::uint64_t kMaxPathLen = 64 * 1024;

void start(Bytes& out, std::string_view magic) { out.insert(out.end(), magic.begin(), magic.end()); }

void seal(Bytes& out) {
  blake3::Hash h = blake3::hash(out);
  out.insert(out.end(), h.bytes.begin(), h.bytes.begin() + kSealLen);
}

// The body between magic and seal, once both check.
Result<ByteSpan> open_sealed(ByteSpan data, std::string_view magic, std::string_view what) {
  if (data.size() < magic.size() + kSealLen || as_chars(data.first(magic.size())) != magic) {
    return Error(str_cat("the ", what, " record is not one"));
  }
  const ByteSpan sealed = data.first(data.size() - kSealLen);
  blake3::Hash h = blake3::hash(sealed);
  if (std::memcmp(h.data(), data.data() + sealed.size(), kSealLen) != 0) {
    return Error(str_cat("the ", what, " record is damaged"));
  }
  return sealed.subspan(magic.size());
}

// Time stamps before 1970 are negative: -1 is stored as 2^64 - 1, and the cast in get_i64 turns it
// back into -1.
void put_i64(Bytes& out, std::int64_t v) { append_varint(out, static_cast<std::uint64_t>(v)); }
Result<std::int64_t> get_i64(ByteReader& in) {
  ZOF_TRY(std::uint64_t v, in.varint());
  return static_cast<std::int64_t>(v);
}

}  // namespace

Bytes encode_partial_record(const PartialRecord& r) {
  Bytes body;
  append_varint(body, r.seq);
  // The flag keeps a proven size of 0, the empty blob, apart from a size not proven yet.
  body.push_back(r.size ? 1 : 0);
  if (r.size) append_varint(body, *r.size);
  r.groups.encode(body);
  Bytes out;
  start(out, kPartialMagic);
  append_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  seal(out);
  return out;
}

Result<PartialRecord> decode_partial_record(ByteSpan data, std::uint64_t max_groups) {
  auto damaged = [] { return Error("the partial blob record is damaged"); };
  if (data.size() < kPartialMagic.size() || as_chars(data.first(kPartialMagic.size())) != kPartialMagic) {
    return Error("the partial blob record is not one");
  }
  ByteReader head(data.subspan(kPartialMagic.size()));
  ZOF_TRY(std::uint64_t len, head.varint());
  // No seal has been checked at this point, so the length may be any number. Comparing it with
  // what remains, instead of adding to it, cannot overflow.
  if (len > head.remaining() || head.remaining() - len < kSealLen) return damaged();
  // For a 100-byte body whose length takes one byte this is 8 + 1 + 100 = 109, and the seal is
  // looked for at bytes 109 to 124.
  const std::size_t sealed_len = kPartialMagic.size() + head.position() + static_cast<std::size_t>(len);
  ZOF_TRY(ByteSpan framed, open_sealed(data.first(sealed_len + kSealLen), kPartialMagic, "partial blob"));
  ByteReader in(framed.subspan(head.position()));
  PartialRecord r;
  ZOF_TRY(r.seq, in.varint());
  ZOF_TRY(std::uint8_t has_size, in.u8());
  if (has_size > 1) return damaged();
  // PartialBlob::load() passes the whole groups in the data file plus one: 40 KiB in groups of 16
  // KiB give 2 + 1 = 3, so groups 0 to 2 may be claimed. A proven size can lower the limit
  // further, to the blob's own group count.
  std::uint64_t limit = std::min(kMaxGroups, max_groups);
  if (has_size == 1) {
    ZOF_TRY(std::uint64_t size, in.varint());
    r.size = size;
    limit = std::min(limit, verified::group_count(size));
  }
  ZOF_TRY(r.groups, GroupSet::decode(in, limit));
  if (!in.empty()) return Error("the partial blob record has trailing bytes");
  return r;
}

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.dev = static_cast<std::uint64_t>(st.st_dev);
  id.ino = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.mtime_sec = st.st_mtim.tv_sec;
  id.mtime_nsec = st.st_mtim.tv_nsec;
  id.ctime_sec = st.st_ctim.tv_sec;
  id.ctime_nsec = st.st_ctim.tv_nsec;
  return id;
}

Bytes encode_ref_record(const RefRecord& r) {
  Bytes out;
  start(out, kRefMagic);
  const FileIdentity& id = r.identity;
  append_varint(out, id.dev);
  append_varint(out, id.ino);
  append_varint(out, id.size);
  put_i64(out, id.mtime_sec);
  put_i64(out, id.mtime_nsec);
  put_i64(out, id.ctime_sec);
  put_i64(out, id.ctime_nsec);
  // The path goes in as the file system's own bytes, with their count, so a name that is not UTF-8
  // comes back unchanged.
  const std::string& p = r.path.native();
  append_varint(out, p.size());
  out.insert(out.end(), p.begin(), p.end());
  seal(out);
  return out;
}

Result<RefRecord> decode_ref_record(ByteSpan data) {
  ZOF_TRY(ByteSpan body, open_sealed(data, kRefMagic, "file reference"));
  ByteReader in(body);
  RefRecord r;
  FileIdentity& id = r.identity;
  ZOF_TRY(id.dev, in.varint());
  ZOF_TRY(id.ino, in.varint());
  ZOF_TRY(id.size, in.varint());
  ZOF_TRY(id.mtime_sec, get_i64(in));
  ZOF_TRY(id.mtime_nsec, get_i64(in));
  ZOF_TRY(id.ctime_sec, get_i64(in));
  ZOF_TRY(id.ctime_nsec, get_i64(in));
  ZOF_TRY(std::uint64_t len, in.varint());
  if (len == 0 || len > kMaxPathLen) return Error("the file reference record is damaged");
  ZOF_TRY(ByteSpan path, in.take(static_cast<std::size_t>(len)));
  if (!in.empty()) return Error("the file reference record has trailing bytes");
  r.path = std::filesystem::path(std::string(as_chars(path)));
  return r;
}

}  // namespace zof::store
