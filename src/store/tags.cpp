// The named tags on disk: one JSON object, name -> {"hash", "format"},
// replaced whole by rename at every change.
#include "base/diag.hpp"
#include "base/json.hpp"
#include "store/store_state.hpp"

namespace zof::store {
namespace {

// 16 MiB; load_tags hands this to read_small_file as its size limit.
constexpr std::uint64_t kMaxTagsFile = 16 << 20;

// The two words must stay the ones load_tags accepts, or a saved list no longer loads.
const char* format_text(BlobFormat f) { return f == BlobFormat::HashSeq ? "hash_seq" : "raw"; }

}  // namespace

// All or nothing: one bad entry fails the whole load, so a caller never gets a partial map that a
// later save_tags would write back over the full list.
Result<std::map<std::string, Tag>> load_tags(const std::filesystem::path& path) {
  ZOF_TRY(Bytes raw, read_small_file(path, kMaxTagsFile));
  auto damaged = [&] { return Error(str_cat("the tag list '", path.string(), "' is damaged")); };
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(as_chars(raw).data(), raw.size()), ec);
  if (ec || !v.is_object()) return damaged();
  std::map<std::string, Tag> tags;
  for (const auto& [name, entry] : v.get_object()) {
    const auto* o = entry.if_object();
    if (o == nullptr) return damaged();
    const auto* hash = o->if_contains("hash");
    const auto* format = o->if_contains("format");
    if (hash == nullptr || !hash->is_string() || format == nullptr || !format->is_string()) return damaged();
    auto h = Hash::from_hex(std::string_view(hash->get_string()));
    if (!h.ok()) return damaged();
    Tag tag{*h, BlobFormat::Raw};
    // A format word other than these two counts as damage instead of falling back to raw, which
    // would misstate what the hash points to.
    if (format->get_string() == "hash_seq") {
      tag.format = BlobFormat::HashSeq;
    } else if (format->get_string() != "raw") {
      return damaged();
    }
    tags[std::string(name)] = tag;
  }
  return tags;
}

// `tags` must be the complete map: the file is replaced whole, so a name left out is gone from
// disk.
Status save_tags(const std::map<std::string, Tag>& tags, const std::filesystem::path& path,
                 const std::filesystem::path& temp, bool durable) {
  json::object o;
  for (const auto& [name, tag] : tags) {
    o[name] = json::object{{"hash", tag.hash.to_hex()}, {"format", format_text(tag.format)}};
  }
  const std::string text = json::serialize(o);
  return replace_file(path, temp, as_bytes(text), durable);
}

}  // namespace zof::store
