// What the GTK backend's files share. Every window, web view and reply lives
// on the GTK main thread; other threads reach it through post_to_main.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "shell/gtk/glib_handle.hpp"
#include "shell/service_name.hpp"
#include "shell/shell.hpp"

namespace quorvel::shell::gtk {

inline constexpr const char* kScheme = "quorvel";
inline constexpr std::string_view kOrigin = "quorvel://localhost";
// Sent to a window's page when the window becomes fully covered or seen again.
inline constexpr const char* kObscuredEvent = "window://obscured";

// An address of the shell's own origin, whatever its path, query or fragment.
bool is_own_origin(std::string_view uri);

enum class UrlOpener { Off, Service, ServiceAndClickedLinks };
enum class Notifications { Off, On };

// What the builder switched on.
struct Features {
  UrlOpener url_opener = UrlOpener::Off;
  Notifications notifications = Notifications::Off;
  Automation automation = Automation::Off;
};

class GtkBackend;

struct Listener {
  std::string event;
  std::uint64_t callback = 0;
};

struct WindowRec {
  GtkBackend* backend = nullptr;
  std::string label;
  GtkWindow* window = nullptr;    // owned by GTK as a toplevel
  WebKitWebView* view = nullptr;  // owned by the window
  ObjectHandle<WebKitUserContentManager> content;
  std::map<std::uint64_t, Listener> listeners;  // by event id, in subscription order
  std::uint64_t next_event_id = 1;
  bool obscured = false;  // fully covered, as the X server last said
};

struct WindowSpec;

class GtkBackend : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  GtkBackend(AppContext context, Features features, CommandHandler handler,
             std::vector<WindowEventHook> window_hooks);

  Status init();
  AppHandle handle() { return AppHandle(shared_from_this(), state_); }
  int run(RunEventHook hook, SetupHook setup);

  // Backend, any thread.
  void emit(const std::string& event, const std::string& payload_json) override;
  bool post_to_main(std::function<void()> task) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void request_exit(int code) override;

  // Backend, main thread: called from another thread, each is refused and logged.
  bool window_exists(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status unminimize_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Status set_skip_taskbar(const std::string& label, bool skip) override;
  Status set_click_through(const std::string& label, bool through) override;
  Status set_always_on_top(const std::string& label, bool on_top) override;
  Status set_visible_on_all_workspaces(const std::string& label, bool visible) override;
  Status close_window(const std::string& label) override;
  Status destroy_window(const std::string& label) override;
  Status create_window(const WebviewWindowOptions& options) override;
  std::vector<Monitor> monitors() override;

 private:
  // backend.cpp
  void exit_requested(int code);
  void drain_tasks();
  // Logs and refuses an operation called off the main thread.
  Status require_main_thread(std::string_view operation) const;

  // windows.cpp
  Status open_window(const WindowSettings& settings);
  Status open_window(const WindowSpec& spec);
  Result<WindowRec*> find(std::string_view operation, const std::string& label);
  // Runs `op` on the window labelled `label`, if there is one.
  template <class Op>
  Status with_window(std::string_view operation, const std::string& label, Op op);
  void window_event(WindowRec* rec, WindowEvent::Kind kind, bool* prevented);
  void forget(WindowRec* rec);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                 gpointer);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                               gpointer);
  static void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer);

  // scheme.cpp
  void register_scheme();
  void serve(WebKitURISchemeRequest* request);

  // bridge.cpp
  // The content manager that carries the bridge script and the page's messages to `rec`.
  ObjectHandle<WebKitUserContentManager> bridge_for(WindowRec* rec);
  // Main thread: `event` to the listeners of one window's page.
  void emit_to(WindowRec* rec, const std::string& event, const std::string& payload_json);
  void on_message(WindowRec* rec, JSCValue* value, WebKitScriptMessageReply* reply);
  void take_message(WindowRec* rec, JSCValue* value, const Responder& responder);
  void call_service(WindowRec* rec, const ServiceName& service,
                    const std::optional<nlohmann::json>& payload, const Responder& responder);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);

  // policies.cpp
  void apply_policies(WindowRec* rec);
  void allow_automation();
  bool opens_clicked_links() const {
    return features_.url_opener == UrlOpener::ServiceAndClickedLinks;
  }
  bool open_clicked_link(WebKitNavigationAction* action, bool new_window);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);

  AppContext context_;
  Features features_;
  CommandHandler handler_;
  std::vector<WindowEventHook> window_hooks_;
  RunEventHook run_hook_;
  std::thread::id main_thread_;
  std::shared_ptr<StateRegistry> state_;

  ObjectHandle<WebKitWebContext> web_context_;
  ObjectHandle<GdkPixbuf> icon_;
  std::map<std::string, std::unique_ptr<WindowRec>> windows_;
  std::string main_label_;

  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  bool drain_scheduled_ = false;
  std::atomic<bool> loop_ended_{false};
  bool loop_running_ = false;
  bool quit_pending_ = false;
  int exit_code_ = 0;
};

}  // namespace quorvel::shell::gtk
