// ticket_from_qr_text on arbitrary QR content: never crashes, and whatever it
// accepts is a ticket that parses.
#include <cstdlib>

#include "app/ticket/qr.hpp"
#include "app/ticket/ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ticket = zof::ticket::ticket_from_qr_text(text);
  if (ticket.ok() && !zof::ticket::parse_ticket(*ticket).ok()) std::abort();
  return 0;
}
