// The image decoders and the QR reader on arbitrary file bytes.
#include "app/ticket/qr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto image = zof::ticket::decode_gray_image(bytes);
  if (image.ok()) (void)zof::ticket::read_first_qr(*image);
  return 0;
}
