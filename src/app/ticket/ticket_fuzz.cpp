// Fuzz target: ticket parsing never crashes, and whatever parses rewrites to a
// ticket that parses to the same values.
#include <cstdlib>

#include "app/ticket/inspect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zof::ticket;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Exercise the payload reader directly too, past the base32 layer.
  std::string as_payload = "blob" + zof::base32_encode({data, size});
  for (std::string_view input : {text, std::string_view(as_payload)}) {
    auto t = parse_ticket(input);
    if (!t.ok()) continue;
    (void)ticket_info(*t);
    auto again = parse_ticket(format_ticket(*t));
    if (!again.ok() || again->endpoint_id != t->endpoint_id || again->hash != t->hash ||
        again->relay_url != t->relay_url || again->direct_addresses != t->direct_addresses) {
      std::abort();
    }
  }
  return 0;
}
