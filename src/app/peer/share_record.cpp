/*
 * Writes the metadata record as compact JSON, stores it in one collection with the share's files,
 * and reads such records back. build_share_record() encodes and stores the record first, then puts
 * its hash ahead of the file entries. For reading, parse_share_record() checks the size and runs
 * the bytes through a Boost.JSON parser, whose RecordHandler judges each event by nesting depth
 * and current key. Wrong types stop the parser midway; missing keys are looked for after it has
 * finished.
 */
#include "app/peer/share_record.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <optional>
#include <set>

#include "base/diag.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "store/collection.hpp"

namespace zof::peer {

// --- Writing ---------------------------------------------------------------------

namespace {

// Works byte by byte and copies bytes from 0x80 up unchanged, so multi-byte characters survive.
// The caller must have checked that the text is UTF-8.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // char may be signed: without the cast a byte such as 0xC3 would be negative, pass the test
    // for control characters and index kHex below zero.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

Result<std::string> encode_share_record(const PreparedShare& share) {
  // Checked first because the name's bytes are copied raw, and parse_share_record() refuses
  // invalid UTF-8.
  if (!is_valid_utf8(share.name)) {
    return Error("cannot encode metadata", Error("the share's name is not valid UTF-8"));
  }
  std::string out = "{\"name\":";
  append_json_string(out, share.name);
  // The total saturates while the sizes below stay exact, so for huge shares it can be less than
  // their true sum.
  out += ",\"size\":" + std::to_string(share.total_size());
  out += ",\"files\":" + std::to_string(share.file_count());
  out += ",\"sizes\":[";
  for (std::size_t i = 0; i < share.entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(share.entries[i].size);
  }
  out += "]}";
  return out;
}

Result<store::TempTag> build_share_record(store::Store& store, const PreparedShare& share) {
  ZOF_TRY(std::string record, encode_share_record(share));
  // This tag stays in scope until the root exists, so the record is held while the collection is
  // being stored.
  auto record_tag = store.add_bytes(as_bytes(record));
  if (!record_tag.ok()) return Error("cannot store metadata", std::move(record_tag).error());

  std::vector<store::CollectionEntry> entries;
  entries.reserve(share.entries.size() + 1);
  // The record's place is index 0, so file i of the share lands at entry i + 1. A shared file may
  // have the record's own name; the position tells them apart.
  entries.push_back({std::string(kMetadataName), record_tag->hash()});
  for (std::size_t i = 0; i < share.entries.size(); ++i) {
    const ShareEntry& e = share.entries[i];
    if (!is_valid_utf8(e.name)) {
      // Files are counted from 1 in the message: a bad first name is reported as file 1.
      return Error("cannot store collection", Error(str_cat("the name of file ", i + 1, " is not valid UTF-8")));
    }
    entries.push_back({e.name, blake3::Hash{e.hash}});
  }
  auto root = store::store_collection(store, entries);
  if (!root.ok()) return Error("cannot store collection", std::move(root).error());
  return std::move(root).value();
}

// --- Reading ---------------------------------------------------------------------

namespace {

using boost::system::error_code;
using json::string_view;

// Events of the JSON parser, checked as they come: nothing is kept but the
// record's own fields, so memory follows the record, not the document.
class RecordHandler {
 public:
  // basic_parser requires these limits of its handler. They are set to the maximum, leaving the
  // bounds to the byte check in parse_share_record() and the entry count in number().
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  ShareRecord record;
  // The reason for a refusal in words. The parser itself only carries an error code, so
  // parse_share_record() reads this first.
  std::optional<std::string> problem;
  bool has_name = false, has_size = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (depth_ == 0) {
      if (started_) return fail(ec, "the record is not one object");
      started_ = true;
    } else if (!begin_value(ec, "object")) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (depth_ == 0) return fail(ec, "the record is not one object");
    // The one array a known key may hold. An array inside "sizes" comes at depth 2, goes to
    // begin_value() and is refused.
    if (depth_ == 1 && field_ == Field::Sizes) {
      in_sizes_ = true;
    } else if (!begin_value(ec, "array")) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    if (depth_ == 1) in_sizes_ = false;
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    // The parser may deliver a key in pieces, the last one through on_key(). Keys of nested
    // objects are not gathered, so they may repeat or be called "name" without touching the
    // record.
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    // Unknown keys are entered too, so a second "x" is refused like a second "name".
    if (!seen_.insert(key_).second) return fail(ec, str_cat("the key \"", key_, "\" is repeated"));
    if (key_ == "name") {
      field_ = Field::Name;
    } else if (key_ == "size") {
      field_ = Field::Size;
    } else if (key_ == "files") {
      field_ = Field::Files;
    } else if (key_ == "sizes") {
      field_ = Field::Sizes;
    } else {
      field_ = Field::Other;
    }
    key_.clear();
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code& ec) {
    if (depth_ == 1 && field_ == Field::Name) record.name.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (depth_ == 1 && field_ == Field::Name) {
      record.name.append(s.data(), s.size());
      // Set apart from the text, so that an empty name still counts as present.
      has_name = true;
      return true;
    }
    return begin_value(ec, "string");
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t v, string_view, error_code& ec) {
    // Integers that fit a signed 64-bit value come here, -1 among them; larger ones that still fit
    // 64 bits go to on_uint64().
    if (v < 0) return number(ec, std::nullopt);
    return number(ec, static_cast<std::uint64_t>(v));
  }
  bool on_uint64(std::uint64_t v, string_view, error_code& ec) { return number(ec, v); }
  // Anything with a fraction or an exponent comes here, and so does an integer beyond 64 bits. 1e3
  // is therefore refused for "size" although its value is whole.
  bool on_double(double, string_view, error_code& ec) { return number(ec, std::nullopt); }
  bool on_bool(bool, error_code& ec) { return begin_value(ec, "boolean"); }
  bool on_null(error_code& ec) { return begin_value(ec, "null"); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  enum class Field { None, Name, Size, Files, Sizes, Other };

  bool fail(error_code& ec, std::string why) {
    problem = std::move(why);
    // Any error code would stop the parser; this one is not shown, because problem is set along
    // with it.
    ec = json::error::syntax;
    return false;
  }

  // A value that is not what its key needs; values of unknown keys and
  // anything nested inside them pass.
  bool begin_value(error_code& ec, const char* kind) {
    if (depth_ == 0) return fail(ec, "the record is not one object");
    // Deeper than the record's own keys and outside "sizes" means inside an unknown key's value,
    // where everything passes.
    if (depth_ > 1 && !in_sizes_) return true;
    if (in_sizes_) return fail(ec, str_cat("\"sizes\" holds a ", kind, ", not an unsigned integer"));
    switch (field_) {
      case Field::Name: return fail(ec, str_cat("\"name\" is a ", kind, ", not a string"));
      case Field::Size: return fail(ec, str_cat("\"size\" is a ", kind, ", not an unsigned integer"));
      case Field::Files: return fail(ec, str_cat("\"files\" is a ", kind, ", not an unsigned integer"));
      case Field::Sizes: return fail(ec, str_cat("\"sizes\" is a ", kind, ", not an array"));
      default: return true;
    }
  }

  // A number; nullopt when it is not an unsigned 64-bit integer.
  bool number(error_code& ec, std::optional<std::uint64_t> v) {
    // In {"x":[1.5]} the number is at depth 2 outside "sizes", so it is not wanted and
    // begin_value() lets it pass. In {"name":1} it is not wanted either, but there begin_value()
    // refuses it.
    const bool wanted = in_sizes_ ? depth_ == 2 : depth_ == 1 && (field_ == Field::Size || field_ == Field::Files);
    if (!wanted) return begin_value(ec, "number");
    if (!v) return fail(ec, "a number is not an unsigned 64-bit integer");
    if (in_sizes_) {
      // Tested before the push, so the vector never grows past the cap.
      if (record.sizes.size() >= kMaxShareRecordSizes) {
        return fail(ec, str_cat("\"sizes\" has more than ", kMaxShareRecordSizes, " entries"));
      }
      record.sizes.push_back(*v);
    } else if (field_ == Field::Size) {
      record.size = *v;
      has_size = true;
    } else {
      record.files = *v;
    }
    return true;
  }

  // The number of open objects and arrays: 1 directly inside the record, 2 inside "sizes".
  int depth_ = 0;
  bool started_ = false;
  bool in_sizes_ = false;
  // The key last read at depth 1. It stays as it is while nested values are passed over.
  Field field_ = Field::None;
  std::string key_;
  std::set<std::string> seen_;
};

}  // namespace

Result<ShareRecord> parse_share_record(ByteSpan bytes) {
  if (bytes.size() > kMaxShareRecordSize) {
    return Error(str_cat("the record has ", bytes.size(), " bytes, more than the ", kMaxShareRecordSize, " allowed"));
  }
  json::parse_options opt;  // standard JSON only: no comments, no trailing commas, valid UTF-8
  // Deeper nesting is the parser's own error, not the handler's, so it is reported as invalid
  // JSON.
  opt.max_depth = 32;
  json::basic_parser<RecordHandler> parser(opt);
  error_code ec;
  const std::string_view text = as_chars(bytes);
  // false says no more input follows, so an unfinished document is an error. write_some() stops
  // after the first complete value and returns how much it read, which is how trailing text is
  // noticed below.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  RecordHandler& h = parser.handler();
  // Must come before the test of ec, which is set for the handler's refusals too and would hide
  // their reason.
  if (h.problem) return Error(*h.problem);
  if (ec) return Error(str_cat("the record is not valid JSON (", ec.message(), ")"));
  if (used != text.size()) return Error("the record has text after its object");
  // Only these two keys are required; without "files" or "sizes" the defaults of ShareRecord
  // stand.
  if (!h.has_name) return Error("the record has no \"name\"");
  if (!h.has_size) return Error("the record has no \"size\"");
  return std::move(h.record);
}

}  // namespace zof::peer
