// The shell's own scheme: every page and file of its origin comes from the
// program's embedded assets, under the policy they carry.
#include "shell/gtk/gtk_backend.hpp"

namespace quorvel::shell::gtk {

bool is_own_origin(std::string_view uri) {
  // A prefix match alone would also accept a longer host that merely begins with the origin. The
  // check of the next character below refuses that, allowing only nothing, '/', '?' or '#'.
  if (uri.substr(0, kOrigin.size()) != kOrigin) return false;
  auto rest = uri.substr(kOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

void GtkBackend::register_scheme() {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  // The scheme is marked secure and CORS-enabled before its handler is registered.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(
      web_context_.get(), kScheme,
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<GtkBackend*>(data)->serve(request);
      },
      this, nullptr);
}

void GtkBackend::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<AssetResponse> asset;
  // Without a resolver, an outside URI, or an empty answer, the request fails as not found.
  if (uri && is_own_origin(uri) && context_.resolve_asset) asset = context_.resolve_asset(uri);
  if (!asset) {
    ErrorHandle error(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : ""));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The string is moved to the heap so that the GBytes can use its buffer directly; the free
  // function deletes it when the last reference is dropped.
  auto* body = new std::string(std::move(asset->bytes));
  BytesHandle bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
  // This one size gives both the stream length and Content-Length.
  gsize size = g_bytes_get_size(bytes.get());
  ObjectHandle<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  ObjectHandle<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), gint64(size)));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type.c_str());
  // These headers replace all others, Content-Type included.
  Handle<SoupMessageHeaders, soup_message_headers_unref> headers(
      soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_append(headers.get(), "Content-Type", asset->mime_type.c_str());
  soup_message_headers_append(headers.get(), "Content-Length", std::to_string(size).c_str());
  // The policy header is sent only when the asset carries one.
  if (asset->csp)
    soup_message_headers_append(headers.get(), "Content-Security-Policy", asset->csp->c_str());
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace quorvel::shell::gtk
