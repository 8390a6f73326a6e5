// Reads one JSON value per line on stdin, either a URL string or an
// [input, base] pair, parses it with zof::Url and writes one JSON object per
// line with the fields JavaScript's URL exposes, or {"failure":true,...}.
// The differential check compares this output with Node's URL.
#include <iostream>
#include <string>

#include "base/json.hpp"
#include "base/url.hpp"

namespace {

zof::json::object describe(const zof::Result<zof::Url>& url) {
  zof::json::object out;
  if (!url.ok()) {
    out["failure"] = true;
    out["error"] = url.error().to_string();
    return out;
  }
  out["href"] = url->href();
  out["protocol"] = url->protocol();
  out["username"] = url->username();
  out["password"] = url->password();
  out["host"] = url->host();
  out["hostname"] = url->hostname();
  out["port"] = url->port();
  out["pathname"] = url->pathname();
  out["search"] = url->search();
  out["hash"] = url->hash();
  return out;
}

zof::json::object handle(const zof::json::value& line) {
  if (line.is_string()) return describe(zof::Url::parse(std::string(line.as_string())));
  const zof::json::array* pair = line.if_array();
  if (pair && pair->size() == 2 && (*pair)[0].is_string() && (*pair)[1].is_string()) {
    auto base = zof::Url::parse(std::string((*pair)[1].as_string()));
    if (!base.ok()) return describe(base);
    return describe(zof::Url::parse(std::string((*pair)[0].as_string()), *base));
  }
  zof::json::object out;
  out["failure"] = true;
  out["error"] = "url_dump: expected a JSON string or an [input, base] pair";
  return out;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string text;
  while (std::getline(std::cin, text)) {
    boost::system::error_code ec;
    zof::json::value line = zof::json::parse(text, ec);
    zof::json::object out;
    if (ec) {
      out["failure"] = true;
      out["error"] = "url_dump: input line is not JSON";
    } else {
      out = handle(line);
    }
    std::cout << zof::json::serialize(out) << '\n';
  }
  return 0;
}
