// A WHATWG URL parser and serializer (https://url.spec.whatwg.org/), good for
// any scheme, plus application/x-www-form-urlencoded decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zof {

class Url {
 public:
  // Longer input is refused outright (browsers cap URLs at about this size).
  static constexpr std::size_t kMaxInputSize = 2 * 1024 * 1024;

  // Parses an absolute URL (no base URL). Non-ASCII domain names are refused
  // with a clear error, since IDNA processing is not implemented.
  static Result<Url> parse(std::string_view input);
  // Parses input against a base URL, as the standard's basic URL parser does.
  static Result<Url> parse(std::string_view input, const Url& base);

  // The serialized URL (the WHATWG "href").
  std::string href() const;

  // The accessors follow the URL standard's API (as JavaScript's URL shows
  // them): protocol() includes the ':', search() the '?', hash() the '#';
  // search() and hash() are empty when the component is absent or empty.
  std::string protocol() const;
  const std::string& scheme() const { return scheme_; }  // without ':'
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;      // host plus ":port" when a port is set
  std::string hostname() const;  // serialized host; IPv6 in brackets
  std::string port() const;      // empty when absent or the scheme's default
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;

  bool has_host() const { return host_.has_value(); }
  std::optional<std::uint16_t> port_number() const { return port_; }
  // The raw query and fragment without '?' or '#'; nullopt when absent.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;
  // True for URLs like "mailto:x@y" whose path is one opaque string.
  bool has_opaque_path() const { return opaque_path_; }

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialized
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one entry holds the opaque path when opaque_path_
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// application/x-www-form-urlencoded parsing: pieces split on '&', empty pieces
// skipped, "+" as space, percent escapes decoded (invalid UTF-8 replaced with
// U+FFFD, as the standard says).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace zof
