// The basic URL parser as a state machine over the input's bytes. The input
// is first made valid UTF-8 (ill-formed bytes become U+FFFD); from then on
// every decision depends on ASCII characters only, and every non-ASCII byte is
// percent-encoded wherever it lands, so working byte by byte gives the same
// result as working code point by code point.
#include "base/url.hpp"

#include <array>

#include "base/diag.hpp"
#include "base/percent_encoding.hpp"
#include "base/url_host.hpp"
#include "base/utf8_decode.hpp"

namespace zof {
namespace {

// Lies outside 0 to 255, so no input byte can be taken for the end.
constexpr int kEof = -1;

struct SpecialScheme {
  std::string_view name;
  // Empty for file, so no port number ever compares equal to its default.
  std::optional<std::uint16_t> default_port;
};
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

const SpecialScheme* find_special(std::string_view scheme) {
  for (const SpecialScheme& s : kSpecialSchemes)
    if (s.name == scheme) return &s;
  return nullptr;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Accepts "C|" as well as "C:"; the path state rewrites the first form to the second.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// The letter must be a whole segment: "C:" and "C:/x" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
// The percent-encoded spellings count as dots too, in either case, so "%2E" cannot carry a dot
// segment past the path state.
bool is_single_dot_segment(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Without the cast, bytes from 0x80 up could be negative and would be trimmed as if they were
// controls.
bool is_c0_control_or_space(char ch) { return static_cast<unsigned char>(ch) <= 0x20; }

// Leading and trailing C0 controls and spaces go; tabs and newlines go
// everywhere; ill-formed UTF-8 becomes U+FFFD.
std::string prepare_input(std::string_view input) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  std::string stripped;
  stripped.reserve(input.size());
  for (char ch : input)
    if (ch != '\t' && ch != '\n' && ch != '\r') stripped += ch;
  return utf8_decode_with_replacement(stripped);
}

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

}  // namespace

// Parses one input into one Url. run() calls step() for the current position and then moves on by
// one, and the steps pass work to each other through state_, buffer_ and p_. The prepared input is
// owned, but the base is only pointed to and has to outlive run(). The result is moved out at the
// end, so an object serves for a single run.
class UrlParser {
 public:
  UrlParser(std::string_view input, const Url* base) : input_(prepare_input(input)), base_(base) {}

  Result<Url> run() {
    // Every state either consumes a byte or moves to a state that will; the
    // only step back to the start (scheme state to no-scheme state) happens
    // at most once, so the work is linear in the input.
    for (;;) {
      ZOF_CHECK(step());
      // The end of the input gets a step of its own, with c() answering kEof. A state that leaves
      // with --p_ at the end brings the loop round once more, so that the next state sees the end
      // too. Both sides are signed because p_ may be -1 here, which as an unsigned number would
      // look past the end.
      if (p_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
      ++p_;
    }
    return std::move(url_);
  }

 private:
  int c() const {
    // As unsigned values, bytes from 0x80 up stay positive; a signed 0xFF would equal kEof.
    return p_ >= 0 && p_ < static_cast<std::ptrdiff_t>(input_.size())
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(p_)])
               : kEof;
  }
  // The bytes after the current one; empty at the end of the input.
  std::string_view remaining() const {
    std::size_t next = static_cast<std::size_t>(p_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  std::string_view from_pointer() const {
    // p_ may equal the size, which gives an empty view, but must not go beyond it, where substr
    // throws.
    return std::string_view(input_).substr(static_cast<std::size_t>(p_));
  }
  bool special() const { return find_special(url_.scheme_) != nullptr; }
  // '/', or '\' in special URLs, ends a path segment.
  bool is_slash(int ch) const { return ch == '/' || (ch == '\\' && special()); }

  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty()) path.pop_back();
  }

  Status set_host(bool to_port_state) {
    // A failure returns from here and ends the whole parse. Hosts of non-special schemes are
    // parsed as opaque ones.
    ZOF_TRY(std::string host, url_host::parse(buffer_, !special()));
    url_.host_ = std::move(host);
    buffer_.clear();
    state_ = to_port_state ? State::kPort : State::kPathStart;
    return ok();
  }

  Status step();

  std::string input_;
  const Url* base_;
  Url url_;
  State state_ = State::kSchemeStart;
  // Text of the piece being read: scheme, credentials, host, port or path segment. A state empties
  // it before handing over, except where kFileHost passes a drive letter on to kPath.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  // Kept across '@' signs, so only the first ':' of the credentials splits the user name from the
  // password.
  bool password_token_seen_ = false;
  // Index of the current byte. It is signed because a step may set it to -1, which run() then
  // raises to 0 to read the first byte again.
  std::ptrdiff_t p_ = 0;
};

// Handles the byte at p_, or the end of the input, in the current state. run() adds one to p_
// afterwards, so a case that leaves p_ alone consumes the byte, --p_ hands the same byte to the
// next state, and ++p_ skips one more. An error ends the parse.
Status UrlParser::step() {
  const int ch = c();
  switch (state_) {
    case State::kSchemeStart:
      if (is_alpha(ch)) {
        buffer_ += to_lower(ch);
        state_ = State::kScheme;
      } else {
        state_ = State::kNoScheme;
        --p_;
      }
      return ok();

    case State::kScheme:
      if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
        buffer_ += to_lower(ch);
      } else if (ch == ':') {
        url_.scheme_ = std::move(buffer_);
        // A moved-from string has unspecified contents, and the following states rely on an empty
        // buffer.
        buffer_.clear();
        if (url_.scheme_ == "file") {
          state_ = State::kFile;
        } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
          state_ = State::kSpecialRelativeOrAuthority;
        } else if (special()) {
          state_ = State::kSpecialAuthoritySlashes;
        } else if (!remaining().empty() && remaining()[0] == '/') {
          state_ = State::kPathOrAuthority;
          // Skips the slash that was only peeked at, so that kPathOrAuthority looks at the byte
          // after it.
          ++p_;
        } else {
          url_.opaque_path_ = true;
          // An opaque path is one string in path_[0]. kOpaquePath appends to that element without
          // checking that it exists.
          url_.path_.assign(1, std::string());
          state_ = State::kOpaquePath;
        }
      } else {
        // Not a scheme after all: start over as a relative reference.
        buffer_.clear();
        state_ = State::kNoScheme;
        // The bytes read so far may be a path, as in "a/b", and have to be read again from the
        // first one.
        p_ = -1;
      }
      return ok();

    case State::kNoScheme:
      // Against an opaque base only a fragment can be resolved: "#x" with the base "mailto:a"
      // gives "mailto:a#x".
      if (!base_ || (base_->opaque_path_ && ch != '#'))
        return Error(base_ ? "relative URL against a base URL that cannot be a base"
                           : "invalid URL: missing scheme");
      if (base_->opaque_path_) {
        url_.scheme_ = base_->scheme_;
        url_.opaque_path_ = true;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        url_.fragment_ = std::string();
        state_ = State::kFragment;
      } else {
        state_ = base_->scheme_ == "file" ? State::kFile : State::kRelative;
        --p_;
      }
      return ok();

    case State::kSpecialRelativeOrAuthority:
      if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        ++p_;
      } else {
        state_ = State::kRelative;
        --p_;
      }
      return ok();

    case State::kPathOrAuthority:
      if (ch == '/') {
        state_ = State::kAuthority;
      } else {
        state_ = State::kPath;
        --p_;
      }
      return ok();

    case State::kRelative:
      // base_ is not null here: both ways into this state have tested it.
      url_.scheme_ = base_->scheme_;
      if (is_slash(ch)) {
        state_ = State::kRelativeSlash;
      } else {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (ch == '?') {
          url_.query_ = std::string();
          state_ = State::kQuery;
        } else if (ch == '#') {
          url_.fragment_ = std::string();
          state_ = State::kFragment;
        } else if (ch != kEof) {
          url_.query_.reset();
          shorten_path();
          state_ = State::kPath;
          --p_;
        }
      }
      return ok();

    case State::kRelativeSlash:
      if (special() && (ch == '/' || ch == '\\')) {
        state_ = State::kSpecialAuthorityIgnoreSlashes;
      } else if (ch == '/') {
        state_ = State::kAuthority;
      } else {
        // A single slash keeps the base's authority but not its path: path_ is still empty, so
        // "/x" starts from the root.
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
        state_ = State::kPath;
        --p_;
      }
      return ok();

    case State::kSpecialAuthoritySlashes:
      if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        ++p_;
      } else {
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        --p_;
      }
      return ok();

    case State::kSpecialAuthorityIgnoreSlashes:
      if (ch != '/' && ch != '\\') {
        state_ = State::kAuthority;
        --p_;
      }
      return ok();

    case State::kAuthority:
      if (ch == '@') {
        // An earlier '@' turned out to belong to the credentials, so it goes back in encoded, in
        // front of the text that followed it: "a@b@h" has the user name "a%40b" and the host "h".
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (char b : buffer_) {
          if (b == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                                 static_cast<unsigned char>(b), PercentEncodeSet::kUserinfo);
        }
        buffer_.clear();
      } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
        if (at_sign_seen_ && buffer_.empty()) return Error("invalid URL: credentials without a host");
        // Go back over the host and port to parse them in the host state.
        p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::kHost;
      } else {
        buffer_ += static_cast<char>(ch);
      }
      return ok();

    case State::kHost:
      // A colon within brackets belongs to an IPv6 address such as "[::1]" and does not start the
      // port.
      if (ch == ':' && !inside_brackets_) {
        if (buffer_.empty()) return Error("invalid URL: port without a host");
        return set_host(/*to_port_state=*/true);
      } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
        // The delimiter is left for kPathStart, which decides by it whether a path, a query or a
        // fragment follows.
        --p_;
        if (special() && buffer_.empty()) return Error("invalid URL: missing host");
        return set_host(/*to_port_state=*/false);
      } else {
        if (ch == '[') inside_brackets_ = true;
        if (ch == ']') inside_brackets_ = false;
        buffer_ += static_cast<char>(ch);
      }
      return ok();

    case State::kPort:
      if (is_digit(ch)) {
        buffer_ += static_cast<char>(ch);
      } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
        if (!buffer_.empty()) {
          // Leading zeros are allowed in any number, so only the value counts.
          std::uint32_t port = 0;
          for (char d : buffer_) {
            port = port * 10 + static_cast<std::uint32_t>(d - '0');
            // Testing after each digit keeps the sum small: it is at most 65535 before the next
            // multiplication, so a long run of digits cannot overflow 32 bits.
            if (port > 65535) return Error("invalid URL: port out of range");
          }
          const SpecialScheme* s = find_special(url_.scheme_);
          if (s && s->default_port == port) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state_ = State::kPathStart;
        --p_;
      } else {
        return Error("invalid URL: invalid port");
      }
      return ok();

    case State::kFile:
      url_.scheme_ = "file";
      url_.host_ = std::string();
      if (ch == '/' || ch == '\\') {
        state_ = State::kFileSlash;
      } else if (base_ && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (ch == '?') {
          url_.query_ = std::string();
          state_ = State::kQuery;
        } else if (ch == '#') {
          url_.fragment_ = std::string();
          state_ = State::kFragment;
        } else if (ch != kEof) {
          url_.query_.reset();
          if (!starts_with_windows_drive_letter(from_pointer())) {
            shorten_path();
          } else {
            url_.path_.clear();
          }
          state_ = State::kPath;
          --p_;
        }
      } else {
        state_ = State::kPath;
        --p_;
      }
      return ok();

    case State::kFileSlash:
      if (ch == '/' || ch == '\\') {
        state_ = State::kFileHost;
      } else {
        if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
              is_normalized_windows_drive_letter(base_->path_[0]))
            url_.path_.push_back(base_->path_[0]);
        }
        state_ = State::kPath;
        --p_;
      }
      return ok();

    case State::kFileHost:
      if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
        --p_;
        if (is_windows_drive_letter(buffer_)) {
          // "file://C:/x" names a drive, not a host; the buffer becomes the
          // first path segment.
          state_ = State::kPath;
        } else if (buffer_.empty()) {
          url_.host_ = std::string();
          state_ = State::kPathStart;
        } else {
          ZOF_TRY(std::string host, url_host::parse(buffer_, /*is_opaque=*/false));
          url_.host_ = host == "localhost" ? std::string() : std::move(host);
          buffer_.clear();
          state_ = State::kPathStart;
        }
      } else {
        buffer_ += static_cast<char>(ch);
      }
      return ok();

    case State::kPathStart:
      if (special()) {
        state_ = State::kPath;
        if (ch != '/' && ch != '\\') --p_;
      } else if (ch == '?') {
        url_.query_ = std::string();
        state_ = State::kQuery;
      } else if (ch == '#') {
        url_.fragment_ = std::string();
        state_ = State::kFragment;
      } else if (ch != kEof) {
        state_ = State::kPath;
        if (ch != '/') --p_;
      }
      return ok();

    case State::kPath:
      if (ch == kEof || is_slash(ch) || ch == '?' || ch == '#') {
        const bool slash = is_slash(ch);
        if (is_double_dot_segment(buffer_)) {
          shorten_path();
          // A dot segment at the end still leaves an empty segment for the closing slash:
          // "/a/b/.." becomes "/a/". When a slash follows, the next segment takes that place.
          if (!slash) url_.path_.emplace_back();
        } else if (is_single_dot_segment(buffer_)) {
          if (!slash) url_.path_.emplace_back();
        } else {
          if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_))
            buffer_[1] = ':';
          url_.path_.push_back(std::move(buffer_));
        }
        buffer_.clear();
        if (ch == '?') {
          url_.query_ = std::string();
          state_ = State::kQuery;
        } else if (ch == '#') {
          url_.fragment_ = std::string();
          state_ = State::kFragment;
        }
      } else {
        // Bytes are encoded as they enter the buffer, so finished segments need no further pass
        // and pathname() can join them as they are.
        append_percent_encoded(buffer_, static_cast<unsigned char>(ch), PercentEncodeSet::kPath);
      }
      return ok();

    case State::kOpaquePath:
      if (ch == '?') {
        url_.query_ = std::string();
        state_ = State::kQuery;
      } else if (ch == '#') {
        url_.fragment_ = std::string();
        state_ = State::kFragment;
      } else if (ch == ' ') {
        // A space right before the query or fragment is encoded, so that
        // dropping those later never leaves a path that ends in a space.
        std::string_view rest = remaining();
        bool before_delimiter = !rest.empty() && (rest[0] == '?' || rest[0] == '#');
        url_.path_[0] += before_delimiter ? "%20" : " ";
      } else if (ch != kEof) {
        append_percent_encoded(url_.path_[0], static_cast<unsigned char>(ch),
                               PercentEncodeSet::kC0Control);
      }
      return ok();

    case State::kQuery:
      if (ch == '#') {
        url_.fragment_ = std::string();
        state_ = State::kFragment;
      } else if (ch != kEof) {
        // query_ holds a value here because each transition into this state sets it first; the
        // same goes for fragment_ in kFragment.
        append_percent_encoded(*url_.query_, static_cast<unsigned char>(ch),
                               special() ? PercentEncodeSet::kSpecialQuery : PercentEncodeSet::kQuery);
      }
      return ok();

    case State::kFragment:
      if (ch != kEof)
        append_percent_encoded(*url_.fragment_, static_cast<unsigned char>(ch),
                               PercentEncodeSet::kFragment);
      return ok();
  }
  return ok();
}

Result<Url> Url::parse(std::string_view input) {
  // Tested on the raw input, before the parser makes its copies. Percent-encoding can still make
  // href() longer than the limit.
  if (input.size() > kMaxInputSize) return Error("URL is too long");
  return UrlParser(input, nullptr).run();
}

Result<Url> Url::parse(std::string_view input, const Url& base) {
  if (input.size() > kMaxInputSize) return Error("URL is too long");
  // The base is used only during this call; what the result needs from it has been copied.
  return UrlParser(input, &base).run();
}

bool Url::is_special() const { return find_special(scheme_) != nullptr; }

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::hostname() const { return host_.value_or(std::string()); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::host() const {
  if (!host_) return std::string();
  return port_ ? str_cat(*host_, ':', *port_) : *host_;
}

std::string Url::pathname() const {
  // An opaque path is returned as it stands, with no slash put in front.
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  // Each segment brings its own leading slash: no segments give "", one empty segment gives "/",
  // and "a" followed by an empty one gives "/a/".
  for (const std::string& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  // A lone "?" gives an empty string here, as does having no query at all; href() keeps the two
  // apart. hash() does the same for "#".
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    // A password without a user name is still written, as ":pw@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ':' + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ':' + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without this, a path starting with an empty segment would read back as
    // a host ("web+demo:/.//not-a-host/").
    out += "/.";
  }
  out += pathname();
  if (query_) out += '?' + *query_;
  if (fragment_) out += '#' + *fragment_;
  return out;
}

}  // namespace zof
