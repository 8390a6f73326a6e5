/*
 * Checks the URL parser, the host helpers, form decoding, UTF-8 replacement and percent-encoding
 * against tables of inputs and exact expected output. Most URL tests go through Url::parse and
 * compare the href or single accessors, and several parse the href again to show that
 * serialization is stable. The later tests call the lower-level functions directly, so a failure
 * there points to one layer. The tests share helpers but no mutable state, so their order does not
 * matter.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/percent_encoding.hpp"
#include "base/url_host.hpp"
#include "base/utf8_decode.hpp"

namespace zof {
namespace {

// Expected results follow the URL standard; tests/url/differential.mjs checks
// the same parser against Node on a much larger corpus.
struct ParseCase {
  // Raw input, which may hold control characters, stray spaces or bytes that are not UTF-8. As a C
  // string it ends at the first NUL, so a NUL byte can be tested only in escaped form, such as
  // "a%00b".
  const char* input;
  const char* href;
  const char* host;
  const char* port;
  const char* pathname;
  // Empty both for an absent query and for a bare '?'. The href field is what tells the two apart,
  // since it keeps the '?'.
  const char* search;
  const char* hash;
};

// Parses one input, compares the href and the accessors, then parses the href again. The ASSERT
// macros return from this helper alone, so a failed case does not stop the caller's loop from
// reaching the next one.
void expect_parses(const ParseCase& c) {
  auto url = Url::parse(c.input);
  ASSERT_TRUE(url.ok()) << c.input << ": " << url.error().to_string();
  EXPECT_EQ(url->href(), c.href) << c.input;
  EXPECT_EQ(url->host(), c.host) << c.input;
  EXPECT_EQ(url->port(), c.port) << c.input;
  EXPECT_EQ(url->pathname(), c.pathname) << c.input;
  EXPECT_EQ(url->search(), c.search) << c.input;
  EXPECT_EQ(url->hash(), c.hash) << c.input;
  // Serializing and parsing again changes nothing.
  auto again = Url::parse(url->href());
  // Must hold before again-> is used below, since a failed result has no URL to read.
  ASSERT_TRUE(again.ok()) << url->href();
  EXPECT_EQ(again->href(), url->href());
}

TEST(UrlParse, SchemesHostsAndPorts) {
  const ParseCase cases[] = {
      {"HTTPS://EXAMPLE.com:443/a", "https://example.com/a", "example.com", "", "/a", "", ""},
      {"http://example.com", "http://example.com/", "example.com", "", "/", "", ""},
      {"http://h:0000000080/", "http://h/", "h", "", "/", "", ""},
      {"http://h:8080", "http://h:8080/", "h:8080", "8080", "/", "", ""},
      {"https://h:80", "https://h:80/", "h:80", "80", "/", "", ""},
      {"ws://h:80/x", "ws://h/x", "h", "", "/x", "", ""},
      {"wss://h:443/", "wss://h/", "h", "", "/", "", ""},
      {"ftp://h:21/", "ftp://h/", "h", "", "/", "", ""},
      {"http://h:/", "http://h/", "h", "", "/", "", ""},
      {"foo://h:80/", "foo://h:80/", "h:80", "80", "/", "", ""},
      {"http:example.com/x", "http://example.com/x", "example.com", "", "/x", "", ""},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b", "example.com", "", "/a/b", "", ""},
      {"https://////example.com///", "https://example.com///", "example.com", "", "///", "", ""},
      {"http://%41%62.com/", "http://ab.com/", "ab.com", "", "/", "", ""},
      {"http://example.com./", "http://example.com./", "example.com.", "", "/", "", ""},
      // Non-special schemes keep an opaque host as written.
      {"zof://Receive/", "zof://Receive/", "Receive", "", "/", "", ""},
      {"foo://EXAMPLE.com%2Fx/", "foo://EXAMPLE.com%2Fx/", "EXAMPLE.com%2Fx", "", "/", "", ""},
      {"foo://0x7f.1/", "foo://0x7f.1/", "0x7f.1", "", "/", "", ""},
      {"foo://h\x01" "x/", "foo://h%01x/", "h%01x", "", "/", "", ""},
      {"foo://", "foo://", "", "", "", "", ""},
      {"foo:///x", "foo:///x", "", "", "/x", "", ""},
      {"foo://h", "foo://h", "h", "", "", "", ""},
  };
  for (const auto& c : cases) expect_parses(c);
}

// Different spellings of one address must give the same dotted form. "0x7f.1" is 127 in the top
// byte plus 1 in the remaining three, and octal 017700000001 equals 2130706433, which is
// 0x7F000001. "1.16777215" holds the largest last part that two-part input allows, 2^24 - 1.
TEST(UrlParse, Ipv4NumberForms) {
  // The long runs of leading zeros check that length alone does not affect the value: octal 10 is
  // 8 and hex a is 10, however many zeros come first.
  const std::pair<const char*, const char*> cases[] = {
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://0X7F000001/", "127.0.0.1"},
      {"http://017700000001/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://127.1/", "127.0.0.1"},
      {"http://127.0.1/", "127.0.0.1"},
      {"http://1.2.65535/", "1.2.255.255"},
      {"http://1.16777215/", "1.255.255.255"},
      {"http://0/", "0.0.0.0"},
      {"http://0x/", "0.0.0.0"},
      {"http://0x.0x.0/", "0.0.0.0"},
      {"http://4294967295/", "255.255.255.255"},
      {"http://1.2.3.4./", "1.2.3.4"},
      {"http://%31.2/", "1.0.0.2"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://00000000000000000000000000010/", "0.0.0.8"},
      {"http://0x000000000000000000000000000000000000000000a/", "0.0.0.10"},
      {"file://0x7f.1/x", "127.0.0.1"},
      // "Ends in a number" is false here: ordinary domains.
      {"http://1.2.3.a/", "1.2.3.a"},
      {"http://foo.0xg/", "foo.0xg"},
      {"http://0xg/", "0xg"},
      {"http://1e2/", "1e2"},
  };
  for (const auto& [input, host] : cases) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url.ok()) << input << ": " << url.error().to_string();
    // hostname() is used rather than host(), so a port could not affect the comparison.
    EXPECT_EQ(url->hostname(), host) << input;
  }
}

TEST(UrlParse, Ipv6ParsingAndCompression) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://[::]/", "[::]"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[1:0:0:0:0:0:0:0]/", "[1::]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},  // first of equal runs
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},              // longest run wins
      {"http://[1:0:2:0:3:0:4:0]/", "[1:0:2:0:3:0:4:0]"},          // single zeros stay
      {"http://[0:f:0:0:f:f:0:0]/", "[0:f::f:f:0:0]"},
      {"http://[1:2:3:4:5:6:7:8]/", "[1:2:3:4:5:6:7:8]"},
      {"http://[00ab:0C::]/", "[ab:c::]"},
      {"http://[::ffff:1.2.3.4]/", "[::ffff:102:304]"},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", "[1:2:3:4:5:6:102:304]"},
      {"http://[::127.0.0.1]/", "[::7f00:1]"},
      {"foo://[1::2]:9/", "[1::2]"},
      {"file://[::1]/x", "[::1]"},
  };
  for (const auto& [input, host] : cases) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url.ok()) << input << ": " << url.error().to_string();
    EXPECT_EQ(url->hostname(), host) << input;
  }
}

// Each component has its own encode set. A backtick is encoded in the path and fragment but not in
// the query, and a single quote is encoded in the query of "http" but not of "foo". Malformed
// escapes such as "%zz" pass through unchanged.
TEST(UrlParse, UserinfoPathQueryFragmentEncoding) {
  // In the first case the last '@' ends the userinfo and the first ':' splits it. The password is
  // therefore "p@ss:w", whose own '@' and ':' must be encoded as "p%40ss%3Aw" to parse the same
  // way again.
  const ParseCase cases[] = {
      {"http://us er:p@ss:w@h/", "http://us%20er:p%40ss%3Aw@h/", "h", "", "/", "", ""},
      {"http://a@b@h/", "http://a%40b@h/", "h", "", "/", "", ""},
      {"http://:@h/", "http://h/", "h", "", "/", "", ""},
      {"http://u;=[]|^`{}<>\"@h/", "http://u%3B%3D%5B%5D%7C%5E%60%7B%7D%3C%3E%22@h/", "h", "", "/", "", ""},
      {"http://h/a b\"<>`{}^|'/", "http://h/a%20b%22%3C%3E%60%7B%7D%5E|'/", "h", "", "/a%20b%22%3C%3E%60%7B%7D%5E|'/",
       "", ""},
      {"http://h/?a b\"<>`{}'", "http://h/?a%20b%22%3C%3E`{}%27", "h", "", "/", "?a%20b%22%3C%3E`{}%27", ""},
      {"foo://h/?a b'", "foo://h/?a%20b'", "h", "", "/", "?a%20b'", ""},
      {"http://h/#a b\"<>`{}'#", "http://h/#a%20b%22%3C%3E%60{}'#", "h", "", "/", "", "#a%20b%22%3C%3E%60{}'#"},
      {"http://h/%zz%4?%%#%", "http://h/%zz%4?%%#%", "h", "", "/%zz%4", "?%%", "#%"},
      {"http://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", "http://h/%C3%A9?%C3%A9#%C3%A9", "h", "", "/%C3%A9", "?%C3%A9",
       "#%C3%A9"},
      // Ill-formed UTF-8 reads as U+FFFD, as a browser's decoder would.
      {"http://h/\xFF\xC3", "http://h/%EF%BF%BD%EF%BF%BD", "h", "", "/%EF%BF%BD%EF%BF%BD", "", ""},
      {"http://h/?", "http://h/?", "h", "", "/", "", ""},
      {"http://h/#", "http://h/#", "h", "", "/", "", ""},
      {"http://h/\x7F\x01x", "http://h/%7F%01x", "h", "", "/%7F%01x", "", ""},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, WhitespaceTrimmingAndRemoval) {
  const ParseCase cases[] = {
      {"  \x01http://h/ \x1F ", "http://h/", "h", "", "/", "", ""},
      {"ht\ttp://h\n/a\rb?c\td#e\nf", "http://h/ab?cd#ef", "h", "", "/ab", "?cd", "#ef"},
      {"http://h/a b ?c d #e f", "http://h/a%20b%20?c%20d%20#e%20f", "h", "", "/a%20b%20", "?c%20d%20",
       "#e%20f"},
      {"http://h:8\t0/", "http://h/", "h", "", "/", "", ""},
  };
  for (const auto& c : cases) expect_parses(c);
}

// A dot segment may be written with escapes, so "%2e%2E" acts as ".." and "%2E" as ".". Going
// above the root has no effect: "/../../x" is "/x". "%2f" does not end a segment, so "..%2f" is an
// ordinary name.
TEST(UrlParse, DotSegments) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/b/..", "http://h/a/"},
      {"http://h/a/b/.", "http://h/a/b/"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/a/%2e%2E/b", "http://h/b"},
      {"http://h/a/.%2e/b", "http://h/b"},
      {"http://h/a/%2e./b", "http://h/b"},
      {"http://h/a/%2E/b", "http://h/a/b"},
      {"http://h/a/..?q", "http://h/?q"},
      {"http://h/a\\..\\b", "http://h/b"},
      {"http://h/a/.../b", "http://h/a/.../b"},
      {"http://h/a/..%2f/b", "http://h/a/..%2f/b"},
      {"foo://h/a/../b", "foo://h/b"},
      {"foo://h/a\\..\\b", "foo://h/a\\..\\b"},  // '\' is no separator here
      // ".." at the end always leaves an empty last segment.
      {"foo://h/..", "foo://h/"},
      {"foo:/a/../..", "foo:/"},
      // A path that would start with "//" and has no host gets "/." in front,
      // or it would read back as a host.
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
      {"web+demo:/path/..//not-a-host/", "web+demo:/.//not-a-host/"},
      {"foo:/..//x", "foo:/.//x"},
  };
  for (const auto& [input, href] : cases) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url.ok()) << input << ": " << url.error().to_string();
    EXPECT_EQ(url->href(), href) << input;
    // The second parse matters most for the "/." cases. Without that prefix,
    // "web+demo:/.//not-a-host/" would be written with "//" right after the scheme and read back
    // with a host.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->href(), href) << "reparsing " << input;
  }
}

TEST(UrlParse, FileUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"file:///C|/demo", "file:///C:/demo"},
      {"file://C|/demo", "file:///C:/demo"},
      {"file:c:\\foo\\bar.html", "file:///c:/foo/bar.html"},
      {"file:///C:/a/../..", "file:///C:/"},  // the drive letter is never popped
      {"file:///C:/..", "file:///C:/"},
      {"file:///C|", "file:///C:"},
      {"file:///a/C|/x", "file:///a/C|/x"},  // only the first segment is a drive
      {"file:///C:x/..", "file:///"},        // "C:x" is no drive letter
      {"file://localhost/x", "file:///x"},
      {"file://LOCALHOST/x", "file:///x"},
      {"file://loc%61lhost/", "file:///"},
      {"file://Host/x", "file://host/x"},
      {"file:x", "file:///x"},
      {"file:", "file:///"},
      {"file:////foo", "file:////foo"},
      {"file:?q#f", "file:///?q#f"},
  };
  for (const auto& [input, href] : cases) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url.ok()) << input << ": " << url.error().to_string();
    EXPECT_EQ(url->href(), href) << input;
  }
}

// Without a '/' after the scheme, the path is kept as one string: no dot segments, no change of
// case, and spaces left alone except just before '?' or '#'. In "a:b  #x" only the second of the
// two spaces becomes "%20".
TEST(UrlParse, OpaquePaths) {
  const ParseCase cases[] = {
      {"mailto:x@y", "mailto:x@y", "", "", "x@y", "", ""},
      {"mailto:X@Y.COM", "mailto:X@Y.COM", "", "", "X@Y.COM", "", ""},
      {"urn:isbn:0", "urn:isbn:0", "", "", "isbn:0", "", ""},
      {"a:b c", "a:b c", "", "", "b c", "", ""},
      // A space just before '?' or '#' is encoded, so the path never ends in
      // a bare space.
      {"a:b ?x", "a:b%20?x", "", "", "b%20", "?x", ""},
      {"a:b  #x", "a:b %20#x", "", "", "b %20", "", "#x"},
      {"a:\x01\x7F\xC3\xA9<>", "a:%01%7F%C3%A9<>", "", "", "%01%7F%C3%A9<>", "", ""},
      {"a:/", "a:/", "", "", "/", "", ""},
      {"a:", "a:", "", "", "", "", ""},
  };
  for (const auto& c : cases) expect_parses(c);
  EXPECT_TRUE(Url::parse("mailto:x@y")->has_opaque_path());
  // There is no host here either; the leading '/' alone makes this a path of segments instead of
  // an opaque one.
  EXPECT_FALSE(Url::parse("foo:/x")->has_opaque_path());
}

TEST(UrlParse, Failures) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "missing scheme"},
      {"example.com/x", "missing scheme"},
      {"//h/x", "missing scheme"},
      {"1http://h/", "missing scheme"},
      {"http://", "missing host"},
      {"http://?x", "missing host"},
      {"https://:443/", "port without a host"},
      {"https://user:pass@/", "credentials without a host"},
      {"foo://u@/x", "credentials without a host"},
      {"http://h:65536/", "port out of range"},
      {"http://h:99999999999999999999999/", "port out of range"},
      {"foo://h:1x/", "invalid port"},
      {"http://h:-1/", "invalid port"},
      {"http://ex ample.org/", "forbidden character"},
      {"http://exa%23mple.org/", "forbidden character"},
      {"http://a%00b/", "forbidden character"},
      {"http://a^b/", "forbidden character"},
      {"http://a%/", "forbidden character"},
      {"foo://a b/", "forbidden character"},
      {"foo://a<b/", "forbidden character"},
      {"http://%ff/", "not valid UTF-8"},
      {"http://1.2.3.4.5/", "more than four parts"},
      {"http://256.0.0.1/", "above 255"},
      {"http://1.2.65536/", "out of range"},
      {"http://4294967296/", "out of range"},
      {"http://foo.09/", "not a number"},
      {"http://1..2/", "not a number"},
      {"http://[::1/", "missing ']'"},
      {"http://[1::1::1]/", "invalid IPv6"},
      {"http://[:1]/", "invalid IPv6"},
      {"http://[1:2:3]/", "invalid IPv6"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6"},
      {"http://[1:2:3:]/", "invalid IPv6"},
      {"http://[12345::]/", "invalid IPv6"},
      {"http://[::1.2.3]/", "invalid IPv6"},
      {"http://[::1.2.3.256]/", "invalid IPv6"},
      {"http://[::01.2.3.4]/", "invalid IPv6"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "invalid IPv6"},
      {"http://[::1%25eth0]/", "invalid IPv6"},
      {"http://[www.example.com]/", "invalid IPv6"},
      {"http://[]/", "invalid IPv6"},
      {"foo://[::1/", "missing ']'"},
      // No IDNA: non-ASCII and punycode labels are refused, not converted.
      {"http://fa\xC3\x9F.de/", "internationalized domain names are not supported"},
      {"http://%C3%A9.com/", "internationalized domain names are not supported"},
      {"https://a.XN--nxasmq6b.com/", "internationalized domain names are not supported"},
      {"file://\xC3\xA9/x", "internationalized domain names are not supported"},
  };
  for (const auto& [input, message] : cases) {
    auto url = Url::parse(input);
    // The message reads url->href(), which is valid because the streamed text is evaluated only
    // when the assertion fails, that is, when the URL did parse. An ASSERT in the test body also
    // skips the remaining cases.
    ASSERT_FALSE(url.ok()) << input << " parsed as " << url->href();
    // Searches for the message rather than comparing whole strings, since to_string() may hold
    // more text and some messages are built with a character code.
    EXPECT_NE(url.error().to_string().find(message), std::string::npos)
        << input << ": " << url.error().to_string();
  }
}

// Each entry is input, base and expected href. For "../x?y" against "/a/b/c", the last segment "c"
// is dropped, ".." removes "b" and "x" is added, giving "/a/x". An empty input keeps the base's
// query but not its fragment.
TEST(UrlParse, RelativeToBase) {
  // A scheme equal to the base's is ignored, so "http:x" resolves as the relative path "x". With a
  // different special scheme, as in "https:x" against an "http" base, nothing is inherited and "x"
  // becomes the host.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"../x?y", "http://h/a/b/c", "http://h/a/x?y"},
      {"x", "http://h/a/b/c?q#f", "http://h/a/b/x"},
      {"", "http://h/a?q#f", "http://h/a?q"},
      {"?n", "http://h/a?q#f", "http://h/a?n"},
      {"#g", "http://h/a?q#f", "http://h/a?q#g"},
      {"/x", "http://u:p@h:81/a", "http://u:p@h:81/x"},
      {"//o/x", "http://h/a", "http://o/x"},
      {"\\\\o\\x", "http://h/a", "http://o/x"},
      {"\\x", "foo://h/a/b", "foo://h/a/\\x"},
      {"https:x", "http://h/a/b", "https://x/"},
      {"http:x", "http://h/a/b", "http://h/a/x"},
      {"a:b", "http://h/", "a:b"},
      {"#f", "mailto:x@y", "mailto:x@y#f"},
      {"..", "file:///C:/demo", "file:///C:/"},
      {"/x", "file:///C:/demo", "file:///C:/x"},
      {"/D:/x", "file:///C:/demo", "file:///D:/x"},
      {"D|x", "file:///C:/demo/y", "file:///C:/demo/D|x"},
      {"D|/x", "file:///C:/demo/y", "file:///D:/x"},
      {"x", "file://host/a/b", "file://host/a/x"},
      {"//h2/x", "file:///C:/demo", "file://h2/x"},
      {"r#blobabc", "https://zof.example/", "https://zof.example/r#blobabc"},
  };
  for (const auto& [input, base_text, href] : cases) {
    auto base = Url::parse(base_text);
    // Needed before *base is used in the next call, and it tells a bad table entry apart from a
    // failure to resolve.
    ASSERT_TRUE(base.ok()) << base_text;
    auto url = Url::parse(input, *base);
    ASSERT_TRUE(url.ok()) << input << " against " << base_text << ": " << url.error().to_string();
    EXPECT_EQ(url->href(), href) << input << " against " << base_text;
  }
  // A base with an opaque path has no segments to resolve against, so these inputs fail. The "#f"
  // entry in the table above is the exception, as it replaces just the fragment.
  for (const char* input : {"x", "?q", "", "/x"}) {
    auto url = Url::parse(input, *Url::parse("mailto:x@y"));
    EXPECT_FALSE(url.ok()) << input;
  }
}

// Returns the decoded value of the first pair with this name, so a repeated name yields its
// earliest value. An absent query is read as an empty string and gives no pairs.
std::string query_value(const Url& url, std::string_view name) {
  for (auto& [k, v] : parse_form_urlencoded(url.query().value_or("")))
    if (k == name) return v;
  // A marker rather than an empty string, so that a missing name can be told from "ticket=" with
  // an empty value.
  return "<absent>";
}

// The link forms zof itself produces and accepts for tickets.
TEST(UrlParse, TicketLinkForms) {
  struct LinkCase {
    const char* input;
    const char* scheme;
    const char* hostname;
    const char* pathname;
    const char* ticket;
    // Compared as an optional, so an absent fragment and an empty one count as different.
    std::optional<std::string> fragment;
  };
  const LinkCase cases[] = {
      {"zof://receive?ticket=blobaaaa", "zof", "receive", "", "blobaaaa", std::nullopt},
      {"zof://Receive/?ticket=blobabc&x=1", "zof", "Receive", "/", "blobabc", std::nullopt},
      {"zof:receive?ticket=blobabc", "zof", "", "receive", "blobabc", std::nullopt},
      {"ZOF://RECEIVE?ticket=BLOBABC", "zof", "RECEIVE", "", "BLOBABC", std::nullopt},
      {" zof://receive?ticket=blob%2Babc \n", "zof", "receive", "", "blob+abc", std::nullopt},
      {"zof://receive?ticket=blob+abc", "zof", "receive", "", "blob abc", std::nullopt},
      {"https://zof.example/r?ticket=blobabc", "https", "zof.example", "/r", "blobabc", std::nullopt},
      {"https://ZOF.example:443/r#blobabc", "https", "zof.example", "/r", "<absent>", "blobabc"},
      {"https://zof.example/r?ticket=blobabc#blobdef", "https", "zof.example", "/r", "blobabc", "blobdef"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.ok()) << c.input << ": " << url.error().to_string();
    EXPECT_EQ(url->scheme(), c.scheme) << c.input;
    EXPECT_EQ(url->hostname(), c.hostname) << c.input;
    EXPECT_EQ(url->pathname(), c.pathname) << c.input;
    EXPECT_EQ(query_value(*url, "ticket"), c.ticket) << c.input;
    EXPECT_EQ(url->fragment(), c.fragment) << c.input;
  }
  auto opaque = Url::parse("zof:receive?ticket=blobabc");
  // hostname() is empty for an absent host as well as for an empty one, so the table cannot show
  // that this form has no host at all.
  EXPECT_FALSE(opaque->has_host());
  EXPECT_TRUE(opaque->has_opaque_path());
}

TEST(UrlParse, WorkStaysBoundedOnLargeInput) {
  std::string too_long = "http://h/" + std::string(Url::kMaxInputSize, 'a');
  auto refused = Url::parse(too_long);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "URL is too long");

  // Near the limit, pathological shapes still parse correctly.
  const std::size_t n = Url::kMaxInputSize / 8;
  std::string dots = "http://h";
  for (std::size_t i = 0; i < n / 3; ++i) dots += "/..";
  EXPECT_EQ(Url::parse(dots)->href(), "http://h/");
  std::string at_signs = "http://" + std::string(n, '@') + "h/";
  auto url = Url::parse(at_signs);
  ASSERT_TRUE(url.ok());
  // The last '@' separates userinfo from host, so n - 1 of them belong to the username, and each
  // is stored as the three characters "%40".
  EXPECT_EQ(url->username().size(), 3 * (n - 1));
  EXPECT_EQ(url->hostname(), "h");
  // Leading zeros do not count towards the range check, so this is still port 80, the default for
  // "http", and port() is empty.
  EXPECT_EQ(Url::parse("http://h:" + std::string(n, '0') + "80/")->port(), "");
  EXPECT_EQ(Url::parse("http://0x" + std::string(n, '0') + "1/")->hostname(), "0.0.0.1");
  // The first two colons form the one permitted "::", and the third is refused at once, so the
  // rest of the run is not scanned by the IPv6 parser.
  EXPECT_FALSE(Url::parse("http://[" + std::string(n, ':') + "]/").ok());
  std::string spaces = "a:" + std::string(n, ' ') + "x";
  // The spaces stand before "x", not right before '?' or '#', so they stay single characters: n
  // spaces plus the "x".
  EXPECT_EQ(Url::parse(spaces)->pathname().size(), n + 1);
}

// Calls the serializer directly with piece arrays, then parses the text back to the same array.
// That proves the "::" is restored at the right place and width. In {1, 0, 0, 1, 0, 0, 0, 1} the
// later run wins because three zeros beat two.
TEST(UrlHost, Ipv6SerializerCompressesTheFirstLongestZeroRun) {
  using A = std::array<std::uint16_t, 8>;
  const std::pair<A, const char*> cases[] = {
      {A{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {A{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {A{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {A{1, 0, 1, 0, 1, 0, 1, 0}, "1:0:1:0:1:0:1:0"},
      {A{1, 0, 0, 1, 0, 0, 1, 1}, "1::1:0:0:1:1"},
      {A{1, 0, 0, 1, 0, 0, 0, 1}, "1:0:0:1::1"},
      {A{0xffff, 0xabcd, 0x10, 0, 0, 0, 0, 0x1}, "ffff:abcd:10::1"},
  };
  for (const auto& [address, text] : cases) {
    EXPECT_EQ(url_host::serialize_ipv6(address), text);
    // Both functions work without brackets; url_host::parse strips them before parsing and adds
    // them after serializing.
    auto parsed = url_host::parse_ipv6(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(*parsed, address) << text;
  }
}

// Empty pieces vanish, but a lone "=" is a pair with an empty name and value. Repeated names are
// kept in input order, not merged. In "%%41" the first '%' has no two hex digits after it and
// stays, then "%41" decodes to 'A', giving "%A".
TEST(FormUrlencoded, ParsesPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::pair<const char*, Pairs> cases[] = {
      {"", {}},
      {"&&", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a&=&b=", {{"a", ""}, {"", ""}, {"b", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+d%20e", {{"a b", "c d e"}}},
      {"%2B=%2b", {{"+", "+"}}},
      {"%zz=%4&%=%%41", {{"%zz", "%4"}, {"%", "%A"}}},
      {"x=%C3%A9", {{"x", "\xC3\xA9"}}},
      {"x=\xC3\xA9", {{"x", "\xC3\xA9"}}},
      {"x=%FF", {{"x", "\xEF\xBF\xBD"}}},
      {"x=%F0%9F%98", {{"x", "\xEF\xBF\xBD"}}},          // truncated: one U+FFFD
      {"x=%ED%A0%80", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},  // surrogate
      {"%EF%BB%BFx=1", {{"\xEF\xBB\xBFx", "1"}}},       // a BOM is kept
      {"ticket=blobabc&x=1", {{"ticket", "blobabc"}, {"x", "1"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(parse_form_urlencoded(input), expected) << input;
}

// One U+FFFD stands for the longest start of a valid sequence, or for one byte that cannot start
// or continue any. F0 9F 98 is such a start, so it gives a single replacement and the 'x' after it
// survives. 80 cannot follow E0, so E0 80 80 gives three.
TEST(Utf8Decode, ReplacesEachMaximalIllFormedSubsequence) {
  // string_view entries let the last case give its length, since a C string would end at its
  // leading NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\x80", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong lead
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98x", "\xEF\xBF\xBDx"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {std::string_view("\0\x7F", 2), std::string_view("\0\x7F", 2)},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(utf8_decode_with_replacement(input), expected);
}

TEST(PercentEncoding, ComponentAndFormSets) {
  std::string printable;
  // Covers 0x20 to 0x7E. Stopping below 0x7F also keeps c from passing the largest value of a
  // signed char.
  for (char c = 0x20; c < 0x7F; ++c) printable += c;
  // The component set gives what JavaScript's encodeURIComponent gives.
  EXPECT_EQ(percent_encode(printable, PercentEncodeSet::kComponent),
            "%20!%22%23%24%25%26'()*%2B%2C-.%2F0123456789%3A%3B%3C%3D%3E%3F%40"
            "ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D~");
  // The form set leaves only alphanumerics and * - . _ alone.
  EXPECT_EQ(percent_encode(printable, PercentEncodeSet::kFormUrlencoded),
            "%20%21%22%23%24%25%26%27%28%29*%2B%2C-.%2F0123456789%3A%3B%3C%3D%3E%3F%40"
            "ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D%7E");
  // Hex digits are accepted in either case, and a '%' without two hex digits after it is copied as
  // it is, including one at the very end.
  EXPECT_EQ(percent_decode("%41%4a%4A%%4%zz%"), "AJJ%%4%zz%");
  // The explicit length of 5 is required because the data starts with a NUL byte.
  const std::string_view binary("\x00\xFF\x80 %", 5);
  EXPECT_EQ(percent_encode(binary, PercentEncodeSet::kComponent), "%00%FF%80%20%25");
  // Since the component set encodes '%' itself, decoding restores the exact bytes, even those that
  // are not valid UTF-8.
  EXPECT_EQ(percent_decode(percent_encode(binary, PercentEncodeSet::kComponent)), binary);
}

}  // namespace
}  // namespace zof
