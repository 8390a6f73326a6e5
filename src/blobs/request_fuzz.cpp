// The server's request parser on arbitrary bytes: never crashes, and every
// request it accepts encodes back to the very same bytes (one canonical form)
// and is already as small as a client would make it.
#include <cstdint>
#include <cstdlib>

#include "blobs/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zof::ByteSpan frame(data, size);
  auto request = zof::blobs::parse_request(frame);
  if (!request.ok()) return 0;
  auto again = zof::blobs::encode_request(*request);
  if (!again.ok() || zof::Bytes(frame.begin(), frame.end()) != *again) std::abort();
  if (!(zof::blobs::fit_request(request->ranges) == request->ranges)) std::abort();
  return 0;
}
