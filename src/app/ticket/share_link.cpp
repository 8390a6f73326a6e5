/*
 * Builds a link by appending '#' and the unescaped ticket to a compile-time page address.
 */
#include "app/ticket/share_link.hpp"

namespace zof::ticket {

std::string_view receive_page_url() { return ZOF_RECEIVE_PAGE_URL; }

std::string share_link(std::string_view ticket) {
  std::string link(receive_page_url());
  link += '#';
  link += ticket;
  return link;
}

}  // namespace zof::ticket
