/*
 * Answers page requests for the app's own scheme from built-in assets. register_app_scheme ties
 * serve to a WebKit context; serve checks the URI, loads the asset and passes it, or a 404, to
 * respond, which builds the headers and finishes the request.
 */
#include "shell/uri_scheme.hpp"

#include <string>

#include "base/diag.hpp"
#include "shell/assets.hpp"
#include "shell/content_policy.hpp"

namespace zof::shell {
namespace {

// Finishes the request, so it has to run exactly once on each path through serve. The stream, the
// response and WebKit hold their own references, so the unrefs at the end drop only the local
// ones.
void respond(WebKitURISchemeRequest* request, guint status, const char* reason, const std::string& content_type,
             std::string body) {
  // The stream owns a copy of the bytes for as long as WebKit reads it.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // Once headers are set, WebKit takes the content type from them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  const std::string csp(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  // With nosniff, a script or style sheet whose declared type is wrong is refused, so the
  // content_type of an asset has to be right.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_builtin_uri(uri)) {
    respond(request, 404, "Not Found", "text/plain; charset=utf-8", "not found");
    return;
  }
  auto asset = load_asset(asset_path_of(uri));
  if (!asset.ok()) {
    respond(request, 404, "Not Found", "text/plain; charset=utf-8", asset.error().to_string());
    return;
  }
  respond(request, 200, "OK", asset->content_type, std::move(asset->bytes));
}

}  // namespace

void register_app_scheme(WebKitWebContext* context) {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so module scripts run; CORS-enabled, so fetch() works within it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace zof::shell
