// What a page may do beyond its own origin: clicked links that leave it,
// permission requests, and WebDriver sessions.
#include "shell/gtk/gtk_backend.hpp"

namespace quorvel::shell::gtk {

// Each callback gets the window's record as its data and reaches the backend through rec->backend,
// so the record must stay alive while these handlers stay connected.
void GtkBackend::apply_policies(WindowRec* rec) {
  g_signal_connect(rec->view, "decide-policy", G_CALLBACK(on_decide_policy), rec);
  g_signal_connect(rec->view, "create", G_CALLBACK(on_create), rec);
  g_signal_connect(rec->view, "permission-request", G_CALLBACK(on_permission_request), rec);
}

// Returns true only after handing the URI to the desktop's default handler, and the caller then
// cancels WebKit's own navigation. Only a primary-button link click with no Alt, Meta or Super
// qualifies. In the same window it also needs Ctrl or Shift, so a plain click stays in the page
// and a Ctrl-click leaves it, while a new-window request needs no modifier.
bool GtkBackend::open_clicked_link(WebKitNavigationAction* action, bool new_window) {
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
    return false;
  if (webkit_navigation_action_get_mouse_button(action) != 1) return false;
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  if (modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) return false;
  if (!new_window && !(modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK))) return false;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return false;
  std::string_view u(uri);
  // Only these four prefixes go out; any other scheme returns false and WebKit proceeds as usual.
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (u.substr(0, scheme.size()) == scheme) {
      g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
      return true;
    }
  }
  return false;
}

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WindowRec*>(data)->backend;
  // FALSE leaves the decision to WebKit's default handling.
  if (!self->opens_clicked_links()) return FALSE;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // A new-window decision passes true, so a link meant for another window goes out even without a
  // modifier.
  if (!self->open_clicked_link(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION))
    return FALSE;
  // Ignoring the decision and returning TRUE stops the page from loading the link itself.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A page never opens windows of its own; a clicked link meant for one may go
// to the default handler instead.
GtkWidget* GtkBackend::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<WindowRec*>(data)->backend;
  // The result is discarded: nullptr is returned either way, so no window is ever created.
  if (self->opens_clicked_links()) self->open_clicked_link(action, true);
  return nullptr;
}

gboolean GtkBackend::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                           gpointer data) {
  auto* self = static_cast<WindowRec*>(data)->backend;
  // Requests other than notifications return FALSE and get WebKit's default handling.
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  const char* uri = webkit_web_view_get_uri(view);
  // Allowed only when notifications are on and the view's current URI is in the shell's own
  // origin; a view with no URI, or any other origin, is denied.
  if (self->features_.notifications == Notifications::On && uri && is_own_origin(uri)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void GtkBackend::allow_automation() {
  webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
  // The backend itself is the data here, as the session is tied to the context rather than to any
  // one window.
  g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(on_automation_started),
                   this);
}

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                       gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  Handle<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), self->context_.product_name.c_str());
  webkit_application_info_set_version(info.get(), guint64(self->context_.package.major),
                                      guint64(self->context_.package.minor),
                                      guint64(self->context_.package.patch));
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

// No view is created: the session gets the view of the window under main_label_, or nullptr once
// that window is gone.
WebKitWebView* GtkBackend::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  auto it = self->windows_.find(self->main_label_);
  if (it == self->windows_.end()) return nullptr;
  return it->second->view;
}

}  // namespace quorvel::shell::gtk
