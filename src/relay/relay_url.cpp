/*
 * Turns relay and proxy URLs into host and port pairs and builds the request that asks an HTTP
 * proxy for a tunnel to the relay. Hosts are stored without IPv6 brackets, and authority() puts
 * them back wherever host and port are joined into text.
 */
#include "relay/relay_url.hpp"

#include "base/diag.hpp"
#include "base/percent_encoding.hpp"
#include "base/url.hpp"

namespace zof::relay {

namespace {

std::string strip_brackets(std::string host) {
  // The size test must come first, since front() and back() are undefined on an empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes takes four characters: 4 input bytes give (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Without the unsigned casts, a byte above 127 could be sign-extended and overwrite the bits
    // of its neighbours.
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    // One byte left over gives two characters and two pads, two bytes give three and one: "a"
    // becomes "YQ==" and "ab" becomes "YWI=".
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < in.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::string HostPort::authority() const {
  // Names and IPv4 addresses contain no colon, so one in the host marks IPv6. The brackets keep
  // its colons apart from the one before the port.
  bool v6 = host.find(':') != std::string::npos;
  return str_cat(v6 ? "[" : "", host, v6 ? "]" : "", ":", port);
}

Result<HostPort> parse_relay_url(std::string_view text) {
  ZOF_TRY(Url url, Url::parse(text).context(str_cat("invalid relay URL ", text)));
  if (url.scheme() != "https") return Error(str_cat("relay URL ", text, " is not https"));
  if (!url.has_host() || url.hostname().empty()) {
    return Error(str_cat("relay URL ", text, " has no host"));
  }
  return HostPort{strip_brackets(url.hostname()), url.port_number().value_or(443)};
}

Result<ProxyConfig> parse_proxy_url(std::string_view text) {
  // The URL may carry a password: never repeat it in an error.
  auto parsed = Url::parse(text);
  if (!parsed.ok()) return Error("invalid proxy URL");
  const Url& url = *parsed;
  if (url.scheme() != "http") {
    return Error(str_cat("unsupported proxy scheme \"", url.scheme(), "\" (only http is supported)"));
  }
  if (!url.has_host() || url.hostname().empty()) return Error("proxy URL has no host");
  ProxyConfig p;
  p.addr = HostPort{strip_brackets(url.hostname()), url.port_number().value_or(80)};
  // Either half is enough: a username alone gives "user:" with an empty password. Without both,
  // credentials stay unset and no authorisation header is sent.
  if (!url.username().empty() || !url.password().empty()) {
    p.credentials = percent_decode(url.username()) + ":" + percent_decode(url.password());
  }
  return p;
}

std::string connect_request(const HostPort& target, const ProxyConfig& proxy) {
  std::string auth = target.authority();
  std::string req = str_cat("CONNECT ", auth, " HTTP/1.1\r\nHost: ", auth, "\r\n");
  if (proxy.credentials) req += str_cat("Proxy-Authorization: Basic ", base64(*proxy.credentials), "\r\n");
  // The empty line ends the header block; without it the proxy would keep waiting for more
  // headers.
  req += "\r\n";
  return req;
}

}  // namespace zof::relay
