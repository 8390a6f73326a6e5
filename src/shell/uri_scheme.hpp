// Serves the built-in interface from memory under zofapp://app/, each
// response with its content type and the Content-Security-Policy.
#pragma once

#include <webkit2/webkit2.h>

namespace zof::shell {

void register_app_scheme(WebKitWebContext* context);

}  // namespace zof::shell
