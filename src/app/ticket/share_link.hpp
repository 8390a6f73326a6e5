// The share link: the web receive page's address, "#", then the ticket. The
// ticket travels in the fragment so the page's server never sees it.
#pragma once

#include <string>
#include <string_view>

namespace zof::ticket {

// The receive page this build points share links to (a build setting).
std::string_view receive_page_url();

std::string share_link(std::string_view ticket);

}  // namespace zof::ticket
