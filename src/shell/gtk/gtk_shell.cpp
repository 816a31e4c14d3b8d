// The shell on GTK 3 and WebKitGTK 4.1: every window, web view and reply lives
// on the GTK main thread; other threads reach it through post_to_main.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/gpu.hpp"
#include "shell/bridge_script.hpp"
#include "shell/page_message.hpp"
#include "shell/service_name.hpp"
#include "shell/shell.hpp"

namespace quorvel::shell {
namespace {

// The scheme that serve answers and that init registers as secure and CORS-enabled.
constexpr const char* kScheme = "quorvel";
constexpr std::string_view kOrigin = "quorvel://localhost";
// Must equal the detail in the signal name connected in open_window, or the page's messages reach
// no handler.
constexpr const char* kHandlerName = "quorvel";

std::string page_address(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty() || path == "index.html") return std::string(kOrigin) + "/";
  return std::string(kOrigin) + "/" + path;
}

bool is_own_origin(std::string_view uri) {
  if (uri.substr(0, kOrigin.size()) != kOrigin) return false;
  auto rest = uri.substr(kOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

// Quotes and escapes the text as a JSON string, for use inside script text. The replace handler
// turns bytes that are not valid UTF-8 into U+FFFD instead of throwing.
std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What both the configured windows and the ones made later are built from.
struct WindowSpec {
  std::string label, url, title;
  double x = 0, y = 0;
  // Only a spec built from WebviewWindowOptions sets this. Otherwise the window manager places the
  // window, unless center is set.
  bool has_position = false;
  // These defaults apply only to fields that a spec_from overload leaves alone. Both overloads
  // overwrite the size.
  int width = 800, height = 600;
  std::optional<int> min_width, min_height;
  bool center = false, visible = true, focus = true, focusable = true, resizable = true;
  bool decorations = true, transparent = false, maximized = false, fullscreen = false;
  bool always_on_top = false, skip_taskbar = false, closable = true;
  bool drag_drop = true;  // drops from outside are the shell's, not the web view's
};

// No position is copied, so has_position stays false. Minimum sizes, center, maximized and
// fullscreen come only through this overload.
WindowSpec spec_from(const WindowSettings& w) {
  WindowSpec s;
  s.label = w.label;
  s.url = w.url;
  s.title = w.title;
  s.width = w.width;
  s.height = w.height;
  s.min_width = w.min_width;
  s.min_height = w.min_height;
  s.center = w.center;
  s.visible = w.visible;
  s.focus = w.focus;
  s.focusable = w.focusable;
  s.resizable = w.resizable;
  s.decorations = w.decorations;
  s.transparent = w.transparent;
  s.maximized = w.maximized;
  s.fullscreen = w.fullscreen;
  s.always_on_top = w.always_on_top;
  s.skip_taskbar = w.skip_taskbar;
  s.closable = w.closable;
  s.drag_drop = w.drag_drop_enabled;
  return s;
}

// The position is always applied. Sizes are truncated to int, so a width of 800.7 becomes 800.
// Minimum sizes, center, maximized and fullscreen keep their defaults, and drag_drop stays true.
WindowSpec spec_from(const WebviewWindowOptions& o) {
  WindowSpec s;
  s.label = o.label;
  s.url = o.url;
  s.title = o.title;
  s.x = o.x;
  s.y = o.y;
  s.has_position = true;
  s.width = static_cast<int>(o.width);
  s.height = static_cast<int>(o.height);
  s.visible = o.visible;
  s.focus = o.focused;
  s.focusable = o.focusable;
  s.resizable = o.resizable;
  s.decorations = o.decorations;
  s.transparent = o.transparent;
  s.always_on_top = o.always_on_top;
  s.skip_taskbar = o.skip_taskbar;
  s.closable = o.closable;
  return s;
}

class GtkBackend;

struct Listener {
  std::string event;
  std::uint64_t callback = 0;
};

// One record per open window, owned by windows_ under its label. Its address is the user data of
// every signal connected in open_window. forget disconnects those signals before the record is
// freed, so no signal can reach a freed record.
struct WindowRec {
  GtkBackend* backend = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // One reference held by this record and released in forget.
  WebKitUserContentManager* content = nullptr;
  std::map<std::uint64_t, Listener> listeners;  // by event id, in subscription order
  // Ids start at 1 and only grow, so an unlisten with a stale id can never remove a newer
  // listener. The counter is not reset when a page load clears the listeners.
  std::uint64_t next_event_id = 1;
};

// An answer still owed to a page; it releases its WebKit objects on the main
// thread whichever thread drops it.
struct PendingReply {
  // Each is one reference, taken in on_message and given back by the destructor.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::weak_ptr<GtkBackend> backend;
  ~PendingReply();
  void answer(bool ok, const std::string& text);
};

class GtkBackend : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  // main_thread_ records the thread that constructs the backend. on_main_thread compares against
  // it, so that thread must be the one that later calls run.
  GtkBackend(AppContext context, bool opener, bool open_clicked_links, bool notifications,
             bool automation, CommandHandler handler, std::vector<WindowEventHook> window_hooks)
      : context_(std::move(context)),
        opener_(opener),
        open_clicked_links_(open_clicked_links),
        notifications_(notifications),
        automation_(automation),
        handler_(std::move(handler)),
        window_hooks_(std::move(window_hooks)),
        main_thread_(std::this_thread::get_id()),
        state_(std::make_shared<StateRegistry>()) {}

  // Gives back the references that init took.
  ~GtkBackend() override {
    if (icon_) g_object_unref(icon_);
    if (web_context_) g_object_unref(web_context_);
  }

  Status init();
  AppHandle handle() { return AppHandle(shared_from_this(), state_); }
  int run(RunEventHook hook, SetupHook setup);

  // Backend, any thread.
  void emit(const std::string& event, const std::string& payload_json) override;
  bool post_to_main(std::function<void()> task) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  // Always goes through post_to_main. On the main thread it runs at once; after the loop has ended
  // it is dropped.
  void request_exit(int code) override {
    post_to_main([self = shared_from_this(), code] { self->exit_requested(code); });
  }

  // Backend, main thread.
  bool window_exists(const std::string& label) override { return windows_.count(label) > 0; }
  std::vector<std::string> window_labels() override {
    std::vector<std::string> out;
    for (auto& [label, rec] : windows_) out.push_back(label);
    return out;
  }
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status unminimize_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Status set_skip_taskbar(const std::string& label, bool skip) override;
  Status set_click_through(const std::string& label, bool through) override;
  Status close_window(const std::string& label) override;
  Status destroy_window(const std::string& label) override;
  Status create_window(const WebviewWindowOptions& options) override {
    return open_window(spec_from(options));
  }
  std::vector<Monitor> monitors() override;

 private:
  Status open_window(const WindowSpec& spec);
  Result<WindowRec*> find(const std::string& label);
  void exit_requested(int code);
  void window_event(WindowRec* rec, WindowEvent::Kind kind, bool* prevented);
  void forget(WindowRec* rec);
  void drain_tasks();
  void on_message(WindowRec* rec, JSCValue* value, WebKitScriptMessageReply* reply);
  void take_message(WindowRec* rec, JSCValue* value, const Responder& responder);
  void call_service(WindowRec* rec, const ServiceName& service, const std::string& name,
                    const std::optional<nlohmann::json>& payload, const Responder& responder);
  void serve(WebKitURISchemeRequest* request);
  bool open_clicked_link(WebKitNavigationAction* action, bool new_window);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                 gpointer);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                               gpointer);
  static void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);

  AppContext context_;
  bool opener_, open_clicked_links_, notifications_, automation_;
  CommandHandler handler_;
  std::vector<WindowEventHook> window_hooks_;
  RunEventHook run_hook_;
  std::thread::id main_thread_;
  std::shared_ptr<StateRegistry> state_;

  WebKitWebContext* web_context_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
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

// The pointers are copied into the lambda so that it can release them after this object is gone.
// Off the main thread the release is queued; otherwise, or when the backend is gone, it runs here.
// When post_to_main refuses because the loop has ended, the lambda is dropped unrun.
PendingReply::~PendingReply() {
  auto* r = reply;
  auto* j = js;
  auto release = [r, j] {
    if (r) webkit_script_message_reply_unref(r);
    if (j) g_object_unref(j);
  };
  auto b = backend.lock();
  if (b && !b->on_main_thread()) {
    b->post_to_main(release);  // after the loop ended the objects go with the process
    return;
  }
  release();
}

// The page receives one string: '+' or '-' followed by the text, so an ok answer with text 42
// arrives as "+42". This must run on the main thread; the Responder reaches it only through
// post_to_main.
void PendingReply::answer(bool ok, const std::string& text) {
  std::string body = (ok ? "+" : "-") + text;
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  JSCValue* value = jsc_value_new_string_from_bytes(js, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// Builds the one web context that every window shares. Its profile lives under the user's data and
// cache directories, in "<id>/webview", where the id is the app identifier or "quorvel" when that
// is empty.
Status GtkBackend::init() {
  std::string id = context_.identifier.empty() ? "quorvel" : context_.identifier;
  // The profile lasts between runs: local storage must survive a restart.
  std::string data_dir = std::string(g_get_user_data_dir()) + "/" + id + "/webview";
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + id + "/webview";
  // Mode 0700 leaves the profile readable by its owner only. The cache directory is not created
  // here.
  g_mkdir_with_parents(data_dir.c_str(), 0700);
  // WebKit's system-wide memory watch in this process wakes every few seconds
  // and reads /proc/meminfo a byte at a time, some 700 reads a wake: most of
  // what the program costs while it records hidden. Off, the web process keeps
  // its own memory limit, polled at the interval set below.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  // The web process checks its memory every 30 seconds.
  webkit_memory_pressure_settings_set_poll_interval(memory, 30.0);
  web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                 "memory-pressure-settings", memory, nullptr));
  // g_object_new copies the boxed settings, and the context holds its own reference to the data
  // manager. Both local references can therefore go at once.
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Pages from the scheme then count as a secure context, and fetch or XHR may reach it across
  // origins.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // Every request for the scheme lands in serve. The raw `this` has no destroy notify; the context
  // it is registered on belongs to this backend and is released in its destructor.
  webkit_web_context_register_uri_scheme(
      web_context_, kScheme,
      [](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<GtkBackend*>(data)->serve(request);
      },
      this, nullptr);

  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  // An icon is used only if its buffer holds at least width × height × 4 bytes of RGBA; a 32×32
  // icon needs 4096. Otherwise the windows get no icon, and nothing is reported.
  if (context_.icon && context_.icon->width > 0 && context_.icon->height > 0 &&
      context_.icon->rgba.size() >= std::size_t(context_.icon->width) * context_.icon->height * 4) {
    // g_bytes_new copies the pixels, so the pixbuf does not depend on context_.icon afterwards.
    // The row stride is width × 4.
    GBytes* pixels = g_bytes_new(context_.icon->rgba.data(), context_.icon->rgba.size());
    icon_ = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                      int(context_.icon->width), int(context_.icon->height),
                                      int(context_.icon->width) * 4);
    g_bytes_unref(pixels);
  }
  return {};
}

// Blocks in gtk_main until a quit. The start-up work is a high-priority idle source, so opening
// the configured windows, the setup hook and the Ready event all run inside the loop, before its
// other idle work. Returns the code that an accepted exit request stored.
int GtkBackend::run(RunEventHook hook, SetupHook setup) {
  run_hook_ = std::move(hook);
  struct Start {
    GtkBackend* self;
    SetupHook setup;
  };
  // Freed by the source's destroy notify after its single run.
  auto* start = new Start{this, std::move(setup)};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Start*>(data);
        GtkBackend* self = s->self;
        for (auto& w : self->context_.windows) {
          if (!w.create) continue;
          // A window that fails to open ends the process at once with code 101: no Exit event and
          // no destructors run. _exit skips stdio's flush, hence the fflush of every stream first.
          if (auto made = self->open_window(spec_from(w)); !made) {
            std::fprintf(stderr, "Failed to setup app: %s\n", made.error().c_str());
            std::fflush(nullptr);
            _exit(101);
          }
        }
        if (s->setup) {
          if (auto done = s->setup(self->handle()); !done) {
            std::fprintf(stderr,
                         "Failed to setup app: error encountered during setup hook: %s\n",
                         done.error().c_str());
            std::fflush(nullptr);
            _exit(101);
          }
        }
        RunEvent ready{RunEvent::Kind::Ready};
        if (self->run_hook_) self->run_hook_(self->handle(), ready);
        return G_SOURCE_REMOVE;
      },
      start, [](gpointer data) { delete static_cast<Start*>(data); });

  loop_running_ = true;
  // An exit accepted before the loop started sets quit_pending_, and gtk_main is then skipped
  // entirely.
  if (!quit_pending_) gtk_main();
  loop_running_ = false;
  {
    // Under the lock, a racing post_to_main either queues before the clear or sees loop_ended_ and
    // returns false. Tasks still queued are dropped without running.
    std::lock_guard lock(tasks_mutex_);
    loop_ended_ = true;
    tasks_.clear();
  }
  // exit_code_ stays 0 unless an accepted exit request set it.
  RunEvent exit{RunEvent::Kind::Exit, exit_code_};
  if (run_hook_) run_hook_(handle(), exit);
  return exit_code_;
}

// On the main thread the task runs at once, inside this call. Otherwise it is queued, and at most
// one idle drain is scheduled at a time. loop_ended_ is checked again under the lock, so nothing
// is queued after run's clear. Returns false only once the loop has ended.
bool GtkBackend::post_to_main(std::function<void()> task) {
  if (loop_ended_) return false;
  if (on_main_thread()) {
    task();
    return true;
  }
  std::lock_guard lock(tasks_mutex_);
  if (loop_ended_) return false;
  tasks_.push_back(std::move(task));
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    // The source holds the backend alive until it has run.
    auto* keep = new std::shared_ptr<GtkBackend>(shared_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<GtkBackend>*>(data))->drain_tasks();
          return G_SOURCE_REMOVE;
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<GtkBackend>*>(data); });
  }
  return true;
}

// Each round swaps out the whole queue under the lock and runs it outside the lock. Tasks can
// therefore post more work without deadlock, and that work runs in a later round of this same
// drain. drain_scheduled_ is cleared only when the queue is found empty under the lock, so no
// second source is scheduled mid-drain.
void GtkBackend::drain_tasks() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(tasks_mutex_);
      if (tasks_.empty()) {
        drain_scheduled_ = false;
        return;
      }
      batch.swap(tasks_);
    }
    for (auto& task : batch) {
      if (loop_ended_) return;
      task();
    }
  }
}

// The hooks see ExitRequested and may set exit_prevented, in which case the code is not kept.
// Before the loop runs, the quit is deferred through quit_pending_, which run checks before
// entering gtk_main.
void GtkBackend::exit_requested(int code) {
  RunEvent event{RunEvent::Kind::ExitRequested, code};
  if (run_hook_) run_hook_(handle(), event);
  if (event.exit_prevented) return;
  exit_code_ = code;
  if (loop_running_ && gtk_main_level() > 0) {
    gtk_main_quit();
  } else {
    quit_pending_ = true;
  }
}

// Validity is checked on the caller's thread, and event and payload are copied into the task.
void GtkBackend::emit(const std::string& event, const std::string& payload_json) {
  // The payload becomes script text in the page, so only well-formed JSON goes.
  if (!nlohmann::json::accept(payload_json)) {
    std::fprintf(stderr, "Event %s dropped: its payload is not JSON\n", event.c_str());
    return;
  }
  // Each window with matching listeners gets one script. Listeners 3 and 5 with callbacks 7 and 9
  // on "tick", with payload {"n":1}, give
  // `window.__QUORVEL__&&window.__QUORVEL__._emit("tick",[[3,7],[5,9]],{"n":1})`. The && makes it
  // do nothing when the bridge object is absent.
  post_to_main([self = shared_from_this(), event, payload_json] {
    for (auto& [label, rec] : self->windows_) {
      std::string pairs;
      for (auto& [id, listener] : rec->listeners) {
        if (listener.event != event) continue;
        if (!pairs.empty()) pairs += ",";
        pairs += "[" + std::to_string(id) + "," + std::to_string(listener.callback) + "]";
      }
      // A window without a matching listener gets no script at all.
      if (pairs.empty()) continue;
      std::string script = "window.__QUORVEL__&&window.__QUORVEL__._emit(" + js_string(event) +
                           ",[" + pairs + "]," + payload_json + ")";
      webkit_web_view_evaluate_javascript(rec->view, script.c_str(), gssize(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

// The error names the label, and every window operation below returns that error unchanged.
Result<WindowRec*> GtkBackend::find(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return err("window not found: " + label);
  return it->second.get();
}

// Main thread. A duplicate label is refused before any widget is made.
Status GtkBackend::open_window(const WindowSpec& spec) {
  if (windows_.count(spec.label)) return err("a window with the label `" + spec.label + "` already exists");
  auto rec = std::make_unique<WindowRec>();
  rec->backend = this;
  rec->label = spec.label;

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  rec->window = window;
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, spec.width, spec.height);
  // Size hints are set only when a minimum was given. The one that is missing becomes 0.
  if (spec.min_width || spec.min_height) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width.value_or(0);
    hints.min_height = spec.min_height.value_or(0);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, spec.resizable);
  gtk_window_set_deletable(window, spec.closable);
  gtk_window_set_decorated(window, spec.decorations);
  gtk_window_set_keep_above(window, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
  gtk_window_set_accept_focus(window, spec.focusable);
  // The window takes focus on map only if it both asks for focus and accepts it.
  gtk_window_set_focus_on_map(window, spec.focus && spec.focusable);
  if (spec.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (spec.has_position) gtk_window_move(window, int(spec.x), int(spec.y));
  if (icon_) gtk_window_set_icon(window, icon_);
  // Uses an RGBA visual when the screen offers one. The window is made app-paintable either way.
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  }

  // One content manager per web view: each message then names its window.
  rec->content = webkit_user_content_manager_new();
  auto script = bridge_script();
  std::string source(script.data(), script.size());
  // Injected at document start in the top frame only, so the bridge exists before the page's own
  // scripts run.
  WebKitUserScript* user_script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(rec->content, user_script);
  // The content manager keeps its own reference to the script.
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(rec->content, kHandlerName,
                                                                         nullptr);
  g_signal_connect(rec->content, "script-message-with-reply-received::quorvel",
                   G_CALLBACK(on_script_message), rec.get());

  // Every view shares web_context_: one profile, one scheme handler, one automation setting.
  rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                           "user-content-manager", rec->content,
                                           "is-controlled-by-automation", automation_ ? TRUE : FALSE,
                                           nullptr));
  // Without a GPU, WebKit's compositor renders every frame of the whole view
  // through software GL: a small CSS animation then keeps a core busy, where
  // painting only what changed costs next to nothing.
  if (!platform::gpu_render_node_present())
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(rec->view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A fully clear background lets the transparent window show through the page.
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(rec->view, &clear);
  }
  g_signal_connect(rec->view, "load-changed", G_CALLBACK(on_load_changed), rec.get());
  g_signal_connect(rec->view, "decide-policy", G_CALLBACK(on_decide_policy), rec.get());
  g_signal_connect(rec->view, "create", G_CALLBACK(on_create), rec.get());
  g_signal_connect(rec->view, "permission-request", G_CALLBACK(on_permission_request), rec.get());
  // Without these handlers the web view takes drops from outside itself.
  if (spec.drag_drop) {
    g_signal_connect(rec->view, "drag-motion", G_CALLBACK(on_drag_motion), rec.get());
    g_signal_connect(rec->view, "drag-drop", G_CALLBACK(on_drag_drop), rec.get());
    g_signal_connect(rec->view, "drag-leave", G_CALLBACK(on_drag_leave), rec.get());
  }
  // The window owns the view from here on.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(rec->view));
  // A window the user cannot resize takes its content's size, not its default size.
  if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(rec->view), spec.width, spec.height);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), rec.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), rec.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), rec.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), rec.get());

  // The first window opened becomes the main one, whose view on_create_web_view gives to
  // automation sessions. Nothing here clears main_label_ when that window closes.
  if (main_label_.empty()) main_label_ = spec.label;
  WindowRec* raw = rec.get();
  // rec is moved away here, so raw keeps the pointer; the record stays at the same address inside
  // windows_.
  windows_.emplace(spec.label, std::move(rec));

  webkit_web_view_load_uri(raw->view, page_address(spec.url).c_str());
  gtk_widget_show(GTK_WIDGET(raw->view));
  // Maximize and fullscreen are requested before the show, so the window maps in that state. With
  // visible false it stays hidden until show_window.
  if (spec.maximized) gtk_window_maximize(window);
  if (spec.fullscreen) gtk_window_fullscreen(window);
  if (spec.visible) gtk_widget_show(GTK_WIDGET(window));
  return {};
}

// Every hook sees the same event in registration order. Whatever close_prevented holds after the
// last hook decides the close.
void GtkBackend::window_event(WindowRec* rec, WindowEvent::Kind kind, bool* prevented) {
  WindowEvent event{rec->label, kind};
  auto app = handle();
  for (auto& hook : window_hooks_) hook(app, event);
  if (prevented) *prevented = event.close_prevented;
}

// Returning TRUE stops GTK's default handling, so the window stays open.
gboolean GtkBackend::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  bool prevented = false;
  rec->backend->window_event(rec, WindowEvent::Kind::CloseRequested, &prevented);
  return prevented ? TRUE : FALSE;
}

// rec is freed inside forget and must not be touched after it. When the last window goes while the
// loop runs, exit 0 is requested, and the hooks may still prevent it.
void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  GtkBackend* self = rec->backend;
  self->window_event(rec, WindowEvent::Kind::Destroyed, nullptr);
  self->forget(rec);
  if (self->windows_.empty() && self->loop_running_) self->request_exit(0);
}

// Every handler bound to rec is disconnected before rec is freed, so a late signal cannot reach
// freed memory. The unref gives back the record's reference to the content manager.
void GtkBackend::forget(WindowRec* rec) {
  g_signal_handlers_disconnect_by_data(rec->content, rec);
  g_signal_handlers_disconnect_by_data(rec->view, rec);
  g_signal_handlers_disconnect_by_data(rec->window, rec);
  g_object_unref(rec->content);
  windows_.erase(rec->label);  // frees rec
}

gboolean GtkBackend::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  rec->backend->window_event(rec, WindowEvent::Kind::Focused, nullptr);
  return FALSE;
}

gboolean GtkBackend::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  rec->backend->window_event(rec, WindowEvent::Kind::Unfocused, nullptr);
  return FALSE;
}

// Only the listener map is cleared; next_event_id keeps counting.
void GtkBackend::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's callbacks.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowRec*>(data)->listeners.clear();
}

// The web view loads a file or link dropped from outside in the page's
// place. The shell handles such drops itself and takes none of them; drags
// within the page (source widget set) stay the web view's.
gboolean GtkBackend::on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                    gpointer) {
  // A source widget means the drag started inside this process. For any other drag, action 0 tells
  // the source that a drop here is refused.
  if (gtk_drag_get_source_widget(context)) return FALSE;
  gdk_drag_status(context, GdkDragAction(0), time);
  return TRUE;
}

gboolean GtkBackend::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                  gpointer) {
  if (gtk_drag_get_source_widget(context)) return FALSE;
  // success FALSE tells the source the drop failed, so nothing it sent is moved or deleted.
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

// Stopping the emission keeps the web view's own leave handler from running.
void GtkBackend::on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer) {
  // The web view saw no motion of this drag, so it sees no leave either.
  if (!gtk_drag_get_source_widget(context)) g_signal_stop_emission_by_name(view, "drag-leave");
}

Status GtkBackend::show_window(const std::string& label) {
  auto rec = find(label);
  if (!rec) return std::move(rec).take_error();
  gtk_widget_show(GTK_WIDGET((*rec)->window));
  return {};
}

Status GtkBackend::hide_window(const std::string& label) {
  auto rec = find(label);
  if (!rec) return std::move(rec).take_error();
  gtk_widget_hide(GTK_WIDGET((*rec)->window));
  return {};
}

Status GtkBackend::unminimize_window(const std::string& label) {
  auto rec = find(label);
  if (!rec) return std::move(rec).take_error();
  gtk_window_deiconify((*rec)->window);
  return {};
}

Status GtkBackend::focus_window(const std::string& label) {
  auto rec = find(label);
  if (!rec) return std::move(rec).take_error();
  // Raises, shows and focuses the window, with the current time as the event time.
  gtk_window_present_with_time((*rec)->window, GDK_CURRENT_TIME);
  return {};
}

Status GtkBackend::set_skip_taskbar(const std::string& label, bool skip) {
  auto rec = find(label);
  if (!rec) return std::move(rec).take_error();
  gtk_window_set_skip_taskbar_hint((*rec)->window, skip);
  return {};
}

Status GtkBackend::set_click_through(const std::string& label, bool through) {
  auto rec = find(label);
  if (!rec) return std::move(rec).take_error();
  GtkWidget* widget = GTK_WIDGET((*rec)->window);
  // Realized first, so a window never shown yet still has a GdkWindow to shape.
  gtk_widget_realize(widget);
  if (through) {
    // An empty input shape lets every pointer event fall through to what lies below.
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(widget, empty);
    cairo_region_destroy(empty);
  } else {
    // A null region restores the window's full input area.
    gtk_widget_input_shape_combine_region(widget, nullptr);
  }
  return {};
}

Status GtkBackend::close_window(const std::string& label) {
  auto rec = find(label);
  if (!rec) return std::move(rec).take_error();
  // A close request the hooks may refuse, as the window manager's would be.
  bool prevented = false;
  window_event(*rec, WindowEvent::Kind::CloseRequested, &prevented);
  // Destroyed directly rather than through delete-event, so the hooks are asked once and not
  // twice. on_destroy then forgets the record.
  if (!prevented) gtk_widget_destroy(GTK_WIDGET((*rec)->window));
  return {};
}

// No CloseRequested is sent. The Destroyed event still comes through on_destroy.
Status GtkBackend::destroy_window(const std::string& label) {
  auto rec = find(label);
  if (!rec) return std::move(rec).take_error();
  gtk_widget_destroy(GTK_WIDGET((*rec)->window));
  return {};
}

// GDK's geometry is in logical units; scaling gives device pixels, so 1920×1080 at scale 2 becomes
// 3840×2160. The name falls back to "monitor-<index>" when the model is null or empty.
std::vector<Monitor> GtkBackend::monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    int scale = gdk_monitor_get_scale_factor(monitor);
    Monitor m;
    const char* model = gdk_monitor_get_model(monitor);
    m.name = model && *model ? model : "monitor-" + std::to_string(i);
    m.x = geometry.x * scale;
    m.y = geometry.y * scale;
    m.width = geometry.width * scale;
    m.height = geometry.height * scale;
    m.scale = scale;
    out.push_back(std::move(m));
  }
  return out;
}

void GtkBackend::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<AssetResponse> asset;
  // Only addresses of the shell's own origin reach resolve_asset. Any other, including the scheme
  // with another host, gets NOT_FOUND.
  if (uri && is_own_origin(uri) && context_.resolve_asset) asset = context_.resolve_asset(uri);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body is moved to the heap and deleted by the GBytes free function when the last reference
  // goes, so it is never copied.
  auto* body = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             body);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  // These headers replace all others, Content-Type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
  // The CSP header is sent only when the asset carries one.
  if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Returning TRUE tells WebKit this handler takes the message, and the reply is given later through
// the reference kept in on_message.
gboolean GtkBackend::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  rec->backend->on_message(rec, value, reply);
  return TRUE;
}

// The Responder may be called from any thread. Each answer hops to the main thread, and none is
// sent once the backend is gone. Every copy of the Responder shares pending, and the last one
// dropped releases the WebKit references through its destructor.
void GtkBackend::on_message(WindowRec* rec, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  pending->backend = weak_from_this();
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  Responder responder([pending, weak](bool ok, std::string text) {
    auto self = weak.lock();
    if (!self) return;
    self->post_to_main([pending, ok, text = std::move(text)] { pending->answer(ok, text); });
  });

  // Nothing a page sends may end the program: whatever escapes is a refusal.
  try {
    take_message(rec, value, responder);
  } catch (const std::exception&) {
    responder.reject(kInvalidPageMessage);
  }
}

// Steps in order: the message must be a string; it is read and parsed; the access check sees the
// window label, the page's address ("" when there is none) and the name; only then is the payload
// built. Service names are answered here, and every other name goes to the command handler.
void GtkBackend::take_message(WindowRec* rec, JSCValue* value, const Responder& responder) {
  // The page's text is read with limits; the payload is built only once
  // the access check has let the call through.
  if (!jsc_value_is_string(value)) {
    responder.reject(kInvalidPageMessage);
    return;
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // No data gives an empty text, which read_page_message then judges.
  const std::string text(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  auto message = read_page_message(text);
  if (!message) {
    responder.reject(message.error());
    return;
  }
  const std::string name = message->name;

  const char* uri = webkit_web_view_get_uri(rec->view);
  CallOrigin origin{rec->label, uri ? uri : ""};
  if (context_.check_access) {
    if (auto refused = context_.check_access(origin, name)) {
      responder.reject(*refused);
      return;
    }
  }

  auto payload = page_message_payload(*message);
  if (!payload) {
    responder.reject(payload.error());
    return;
  }
  if (auto service = parse_service_name(name)) {
    call_service(rec, *service, name, *payload, responder);
    return;
  }

  CommandCall call{name, std::move(payload).value(), rec->label, handle(), responder};
  // With no handler, or one that returns false, the page gets "Command <name> not found".
  bool taken = handler_ && handler_(call);
  if (!taken) responder.reject("Command " + name + " not found");
}

void GtkBackend::call_service(WindowRec* rec, const ServiceName& service, const std::string& name,
                              const std::optional<nlohmann::json>& payload,
                              const Responder& responder) {
  (void)name;
  // A payload that is not an object, such as an array, counts as {}, so any required key reads as
  // missing. An unknown operation, or a family that is switched off, ends in the same not-found
  // refusal, as if it did not exist. A bad key is refused like "invalid args `event` for command
  // `listen`: expected a string".
  const nlohmann::json args = payload && payload->is_object() ? *payload : nlohmann::json::object();
  auto op = std::string(service.operation);
  auto arg_error = [&](const char* key, const char* expected) {
    return "invalid args `" + std::string(key) + "` for command `" + op + "`: expected " + expected;
  };
  if (service.family == "app") {
    if (service.operation == "version") return responder.resolve(context_.package.version);
    if (service.operation == "name") return responder.resolve(context_.package.name);
  } else if (service.family == "event") {
    if (service.operation == "listen") {
      if (!args.contains("event") || !args["event"].is_string())
        return responder.reject(arg_error("event", "a string"));
      // Only a non-negative integer passes; -1 or 2.5 are refused.
      if (!args.contains("handler") || !args["handler"].is_number_unsigned())
        return responder.reject(arg_error("handler", "a callback number"));
      // The id is returned to the page, which passes it to unlisten later.
      std::uint64_t id = rec->next_event_id++;
      rec->listeners[id] = Listener{args["event"].get<std::string>(), args["handler"].get<std::uint64_t>()};
      return responder.resolve(id);
    }
    if (service.operation == "unlisten") {
      if (!args.contains("eventId") || !args["eventId"].is_number_unsigned())
        return responder.reject(arg_error("eventId", "an event id"));
      // An id that is not registered erases nothing and still resolves.
      rec->listeners.erase(args["eventId"].get<std::uint64_t>());
      return responder.resolve(nullptr);
    }
  } else if (service.family == "opener" && opener_) {
    if (service.operation == "open_url") {
      if (!args.contains("url") || !args["url"].is_string())
        return responder.reject(arg_error("url", "a string"));
      std::string url = args["url"].get<std::string>();
      std::optional<std::string> with;
      if (args.contains("with") && args["with"].is_string()) with = args["with"].get<std::string>();
      if (context_.check_open_url) {
        if (auto refused = context_.check_open_url(url, with)) return responder.reject(*refused);
      }
      GError* error = nullptr;
      // The default desktop handler opens the url. A refusal carries GLib's error message, or a
      // fallback text when there is none.
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "unable to open " + url;
        if (error) g_error_free(error);
        return responder.reject(text);
      }
      return responder.resolve(nullptr);
    }
  } else if (service.family == "notification" && notifications_) {
    // The desktop's notification service needs no permission of its own.
    if (service.operation == "is_permission_granted") return responder.resolve(true);
  }
  responder.reject("Command " + op + " not found");
}

// Only a primary-button link click with no Alt, Meta or Super is taken. In the same window it also
// needs Ctrl or Shift; in a new-window action a plain click is enough. Only http, https, mailto
// and tel links leave the page. A Ctrl-click on an https link returns true; a plain click in place
// returns false, and the page navigates. The launch result is ignored.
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
  // Both the opener service and clicked links must be enabled. FALSE leaves WebKit's default
  // decision in place.
  if (!self->opener_ || !self->open_clicked_links_) return FALSE;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (!self->open_clicked_link(action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION))
    return FALSE;
  // Ignoring the decision stops the web view from navigating, once the link has gone to the
  // default handler.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A page never opens windows of its own; a clicked link meant for one may go
// to the default handler instead.
GtkWidget* GtkBackend::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<WindowRec*>(data)->backend;
  if (self->opener_ && self->open_clicked_links_) self->open_clicked_link(action, true);
  // Returning null refuses every new window, whether or not the link was handed on.
  return nullptr;
}

gboolean GtkBackend::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                           gpointer data) {
  auto* self = static_cast<WindowRec*>(data)->backend;
  // Other permission requests get WebKit's default handling.
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  const char* uri = webkit_web_view_get_uri(view);
  // Allowed only when notifications are enabled and the page is on the shell's own origin.
  // Everything else is denied.
  if (self->notifications_ && uri && is_own_origin(uri)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                       gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  // The session reports the product name and the package's major, minor and patch version.
  webkit_application_info_set_name(info, self->context_.product_name.c_str());
  webkit_application_info_set_version(info, guint64(self->context_.package.major),
                                      guint64(self->context_.package.minor),
                                      guint64(self->context_.package.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

// Sessions get the main window's view, or null once that window is gone.
WebKitWebView* GtkBackend::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  auto it = self->windows_.find(self->main_label_);
  if (it == self->windows_.end()) return nullptr;
  return it->second->view;
}

class GtkApp : public App {
 public:
  GtkApp(std::shared_ptr<GtkBackend> backend, SetupHook setup)
      : backend_(std::move(backend)), setup_(std::move(setup)) {}
  int run(RunEventHook on_run_event) override {
    // setup_ is moved out here, so a later run would receive an empty hook.
    return backend_->run(std::move(on_run_event), std::move(setup_));
  }
  AppHandle handle() const override { return backend_->handle(); }

 private:
  std::shared_ptr<GtkBackend> backend_;
  SetupHook setup_;
};

}  // namespace

struct Builder::Impl {
  bool opener = false;
  bool open_clicked_links = false;
  bool notifications = false;
  bool automation = false;
  SetupHook setup;
  CommandHandler handler;
  std::vector<WindowEventHook> window_hooks;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

// Enables the opener service. Clicked links go to the default handler only when the flag is true.
Builder& Builder::url_opener(bool open_clicked_links) {
  impl_->opener = true;
  impl_->open_clicked_links = open_clicked_links;
  return *this;
}
Builder& Builder::notifications() {
  impl_->notifications = true;
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}
Builder& Builder::command_handler(CommandHandler handler) {
  impl_->handler = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  impl_->window_hooks.push_back(std::move(hook));
  return *this;
}
Builder& Builder::automation(bool enabled) {
  impl_->automation = enabled;
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(AppContext context) {
  // GTK is initialised on the calling thread, which the backend constructed next records as its
  // main thread. Without a display, build fails here.
  if (!gtk_init_check(nullptr, nullptr)) return err("failed to initialize GTK: no display");
  auto backend = std::make_shared<GtkBackend>(std::move(context), impl_->opener,
                                              impl_->open_clicked_links, impl_->notifications,
                                              impl_->automation, std::move(impl_->handler),
                                              std::move(impl_->window_hooks));
  // An init error is returned as it is, and the backend is released.
  if (auto ready = backend->init(); !ready) return std::move(ready).take_error();
  return std::unique_ptr<App>(std::make_unique<GtkApp>(std::move(backend), std::move(impl_->setup)));
}

}  // namespace quorvel::shell
