// The baseline for the program benchmark: one GTK window with one WebKit web
// view that loads the program's own embedded page from the same asset table
// through the same custom scheme, with the same bridge script injected, and
// nothing else (no back end, no tray, no single-instance port, no settings).
// Every call from the page is answered at once on the UI thread: the
// benchmark's command with the value the program gives for an empty queue,
// anything else with a rejection.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

#include "config/assets.hpp"
#include "shell/bridge_script.hpp"

namespace {

// The scheme is registered on the context in main as secure, as CORS-enabled and with serve as its
// handler, all before any load, so a start URL on this scheme reaches serve.
constexpr const char* kScheme = "quorvel";
constexpr const char* kStartUrl = "quorvel://localhost/";

// Set once in main before the main loop runs. The idle load callback and the automation session's
// create-web-view handler both hand back this one view, so an automation session gets no second
// window.
WebKitWebView* g_view = nullptr;

// Answers each request on the custom scheme from the asset table. An unknown URI fails with
// G_IO_ERROR_NOT_FOUND. A known one gets a 200 response whose content type, length and optional
// Content-Security-Policy come from the asset.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto asset = quorvel::config::resolve_asset(uri ? uri : "");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The asset's bytes are moved into a heap string, and the GBytes free function deletes that
  // string. The body therefore stays valid while WebKit reads the stream after serve has returned,
  // and it is never copied.
  auto* body = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The memory stream holds its own reference to the bytes, so dropping this one leaves the string
  // alive until the stream is finished with it.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  // Content-Type and Content-Length are also set as HTTP headers so the page sees them as a server
  // response would carry them. The CSP header is added only when the asset has one.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
  if (asset->csp)
    soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request keeps what it needs from the response and the stream, so both local references are
  // released here.
  g_object_unref(response);
  g_object_unref(stream);
}

// Replies to each bridge message at once on the UI thread. A message counts as the benchmark's
// command only if it is a string containing the exact compact fragment
// "name":"pending_upload_count", with no spaces. Any other string, and any value that is not a
// string, gets the rejection.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  bool counted = text && std::strstr(text, "\"name\":\"pending_upload_count\"");
  g_free(text);
  // These two strings follow the reply form the header describes. "+0" answers the benchmark's
  // command with the empty-queue value, and the other string is the rejection.
  const char* answer = counted ? "+0" : "-no back end";
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer);
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  // Returning TRUE tells WebKit that this handler has taken the reply.
  return TRUE;
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return g_view; }

// Connected only when --automation is given. Each automation session started after that is handed
// the existing view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  // The arguments are scanned before gtk_init sees them. Any argument equal to --automation turns
  // automation on.
  for (int i = 1; i < argc; ++i) automation |= std::strcmp(argv[i], "--automation") == 0;
  gtk_init(&argc, &argv);

  // Data and cache folders of its own under the user's XDG folders keep this view's storage apart
  // from the program's profile.
  std::string data_dir = std::string(g_get_user_data_dir()) + "/quorvel-bare-webview";
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/quorvel-bare-webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // These registrations come before the scheme handler and before any load, so pages served on the
  // scheme are treated as a secure origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge script is copied into a std::string because webkit_user_script_new takes a
  // NUL-terminated C string. The script is injected into the top frame at document start, so it
  // runs before the page's own scripts.
  auto bridge = quorvel::shell::bridge_script();
  std::string source(bridge.data(), bridge.size());
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The handler name must match the detail of the signal connected below. Registering it "with
  // reply" is what lets on_message answer the page's call.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvel",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quorvel", G_CALLBACK(on_message),
                   nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 780, 520);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // Closing the window ends gtk_main, and main then returns 0.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // The web context, the content manager and the automation flag are all given at construction,
  // not set on the view afterwards.
  g_view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  gtk_widget_show_all(window);
  // Loaded once the main loop runs, as the program opens its window.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        // The idle source has high priority so the load goes ahead of other idle work. Returning
        // G_SOURCE_REMOVE makes it run only once.
        webkit_web_view_load_uri(g_view, kStartUrl);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  gtk_main();
  return 0;
}
