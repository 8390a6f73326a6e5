// Fuzz target: URL parsing never crashes, whatever parses serializes to
// printable ASCII that parses again to the same href (on its own and when
// resolved against a few bases), and form decoding always yields UTF-8.
#include <cstdlib>
#include <string>

#include "base/text.hpp"
#include "base/url.hpp"

namespace {

void check_round_trip(const zof::Url& url) {
  const std::string href = url.href();
  for (char ch : href)
    if (ch < 0x20 || ch > 0x7E) std::abort();
  auto again = zof::Url::parse(href);
  if (!again.ok() || again->href() != href) std::abort();
  // The accessors must agree with the serialization they come from.
  if (href.rfind(url.protocol(), 0) != 0) std::abort();
  if (href.find(url.pathname()) == std::string::npos) std::abort();
  (void)url.host();
  (void)url.port();
  (void)url.search();
  (void)url.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto url = zof::Url::parse(text);
  if (url.ok()) check_round_trip(*url);

  static const zof::Url kBases[] = {
      *zof::Url::parse("http://u:p@h:81/a/b?q#f"), *zof::Url::parse("file:///C:/a/b"),
      *zof::Url::parse("foo://h/a/b"), *zof::Url::parse("mailto:x@y")};
  for (const zof::Url& base : kBases) {
    auto relative = zof::Url::parse(text, base);
    if (relative.ok()) check_round_trip(*relative);
  }

  for (const auto& [name, value] : zof::parse_form_urlencoded(text))
    if (!zof::is_valid_utf8(name) || !zof::is_valid_utf8(value)) std::abort();
  return 0;
}
