// Fuzz target: what reaches the shell from outside never crashes it: page
// messages, and the user's mimeapps.list, whose edit must also be stable
// (editing the result again changes nothing).
#include <cstdlib>

#include "shell/bridge_message.hpp"
#include "shell/mime_apps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zof::shell::parse_bridge_message(text);
  (void)zof::shell::request_id_of(text);
  const std::string once = zof::shell::with_default_handler(text, "x-scheme-handler/zof", "com.tolva.zof.desktop");
  if (zof::shell::with_default_handler(once, "x-scheme-handler/zof", "com.tolva.zof.desktop") != once) std::abort();
  return 0;
}
