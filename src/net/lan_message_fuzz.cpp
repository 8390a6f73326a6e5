// LAN discovery datagrams from any host on the link: parsing ends in a value
// or an error, and an announce's record goes through verification.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "net/lan_discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = zof::net::parse_lan_message(zof::ByteSpan(data, size));
  if (m.ok() && m->kind == zof::net::LanMessage::Kind::Announce) {
    auto r = zof::net::verify_record(m->record, std::chrono::system_clock::now());
    if (r.ok() && r->addr.id != m->id) __builtin_trap();
  }
  return 0;
}
