// Windows: each a GTK toplevel holding one web view, known by its label.
#include <algorithm>
#include <string>

#include "platform/gpu.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/window_fit.hpp"

namespace quorvel::shell::gtk {

// What both the configured windows and the ones made later are built from.
struct WindowSpec {
  std::string label, url, title;
  double x = 0, y = 0;
  bool has_position = false;
  int width = 800, height = 600;
  std::optional<int> min_width, min_height;
  bool center = false, visible = true, focus = true, focusable = true, resizable = true;
  bool decorations = true, transparent = false, maximized = false, fullscreen = false;
  bool always_on_top = false, skip_taskbar = false, closable = true;
  bool all_workspaces = false;
  bool drag_drop = true;  // drops from outside are the shell's, not the web view's
  std::optional<std::string> background_color;
};

namespace {

// The fields both kinds of window description name alike.
template <class Description>
WindowSpec common_spec(const Description& d) {
  WindowSpec s;
  s.label = d.label;
  s.url = d.url;
  s.title = d.title;
  s.visible = d.visible;
  s.focusable = d.focusable;
  s.resizable = d.resizable;
  s.decorations = d.decorations;
  s.transparent = d.transparent;
  s.always_on_top = d.always_on_top;
  s.skip_taskbar = d.skip_taskbar;
  s.closable = d.closable;
  return s;
}

WindowSpec spec_from(const WindowSettings& w) {
  WindowSpec s = common_spec(w);
  s.width = w.width;
  s.height = w.height;
  s.min_width = w.min_width;
  s.min_height = w.min_height;
  s.center = w.center;
  s.focus = w.focus;
  s.maximized = w.maximized;
  s.fullscreen = w.fullscreen;
  s.drag_drop = w.drag_drop_enabled;
  s.background_color = w.background_color;
  return s;
}

WindowSpec spec_from(const WebviewWindowOptions& o) {
  WindowSpec s = common_spec(o);
  s.x = o.x;
  s.y = o.y;
  s.has_position = true;
  s.width = static_cast<int>(o.width);
  s.height = static_cast<int>(o.height);
  s.focus = o.focused;
  s.all_workspaces = o.visible_on_all_workspaces;
  return s;
}

std::string page_address(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty() || path == "index.html") return std::string(kOrigin) + "/";
  return std::string(kOrigin) + "/" + path;
}

// A configured window fitted to the work area before the window manager framed
// it: once the frame is known, the window is fitted again with the frame counted,
// so that its title bar and bottom edge are not under a panel.
struct FrameFit {
  WindowSettings settings;
  GdkRectangle area{};
  bool done = false;
};

void fit_frame(GtkWidget* widget, FrameFit* fit) {
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (fit->done || !gdk) return;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  const int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
  const int extra_width = frame.width - width, extra_height = frame.height - height;
  if (extra_width <= 0 && extra_height <= 0) return;  // not framed (yet)
  fit->done = true;
  WindowSettings fitted =
      fit_to_work_area(fit->settings, fit->area.width, fit->area.height, extra_width, extra_height);
  GtkWindow* window = GTK_WINDOW(widget);
  if (fitted.min_width || fitted.min_height) {
    GdkGeometry hints{};
    hints.min_width = fitted.min_width.value_or(0);
    hints.min_height = fitted.min_height.value_or(0);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  const int new_width = std::min(width, fitted.width), new_height = std::min(height, fitted.height);
  if (new_width != width || new_height != height) gtk_window_resize(window, new_width, new_height);
  // The frame's top-left corner, with the whole frame inside the area.
  const int outer_width = new_width + extra_width, outer_height = new_height + extra_height;
  const GdkRectangle& a = fit->area;
  int x = fit->settings.center ? a.x + (a.width - outer_width) / 2 : frame.x;
  int y = fit->settings.center ? a.y + (a.height - outer_height) / 2 : frame.y;
  x = std::max(a.x, std::min(x, a.x + a.width - outer_width));
  y = std::max(a.y, std::min(y, a.y + a.height - outer_height));
  if (x != frame.x || y != frame.y) gtk_window_move(window, x, y);
}

gboolean on_fit_mapped(GtkWidget* widget, GdkEvent*, gpointer data) {
  fit_frame(widget, static_cast<FrameFit*>(data));
  return FALSE;
}

gboolean on_fit_property(GtkWidget* widget, GdkEventProperty* event, gpointer data) {
  if (event->atom == gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"))
    fit_frame(widget, static_cast<FrameFit*>(data));
  return FALSE;
}

}  // namespace

Status GtkBackend::open_window(const WindowSettings& settings) {
  // The work area of the screen the window opens on: the primary one, as it is centred there.
  GdkRectangle area{};
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
  }
  auto opened = open_window(spec_from(fit_to_work_area(settings, area.width, area.height)));
  if (!opened || area.width <= 0 || area.height <= 0) return opened;
  // The frame is known only once the window manager has taken the window.
  GtkWidget* window = GTK_WIDGET(windows_.at(settings.label)->window);
  auto* fit = new FrameFit{settings, area};
  g_object_set_data_full(G_OBJECT(window), "quorvel-frame-fit", fit,
                         [](gpointer p) { delete static_cast<FrameFit*>(p); });
  gtk_widget_add_events(window, GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(window, "map-event", G_CALLBACK(on_fit_mapped), fit);
  g_signal_connect(window, "property-notify-event", G_CALLBACK(on_fit_property), fit);
  fit_frame(window, fit);
  return opened;
}

Status GtkBackend::create_window(const WebviewWindowOptions& options) {
  if (auto here = require_main_thread("create_window"); !here) return here;
  return open_window(spec_from(options));
}

Status GtkBackend::open_window(const WindowSpec& spec) {
  if (windows_.count(spec.label))
    return err("a window with the label `" + spec.label + "` already exists");
  auto rec = std::make_unique<WindowRec>();
  rec->backend = this;
  rec->label = spec.label;

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  rec->window = window;
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, spec.width, spec.height);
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
  if (spec.all_workspaces) gtk_window_stick(window);
  gtk_window_set_accept_focus(window, spec.focusable);
  gtk_window_set_focus_on_map(window, spec.focus && spec.focusable);
  if (spec.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (spec.has_position) gtk_window_move(window, int(spec.x), int(spec.y));
  if (icon_) gtk_window_set_icon(window, icon_.get());
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(GTK_WIDGET(window), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  }

  rec->content = bridge_for(rec.get());
  rec->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
                   rec->content.get(), "is-controlled-by-automation",
                   features_.automation == Automation::Allowed ? TRUE : FALSE, nullptr));
  // Without a GPU, WebKit's compositor renders every frame of the whole view
  // through software GL: a small CSS animation then keeps a core busy, where
  // painting only what changed costs next to nothing. Not so for a
  // transparent view: painting only what changed lays each repaint of its
  // translucent pixels over the last (the fallback frame's faint bands turn
  // solid within seconds of its pulse), so that one is always composited.
  if (spec.transparent)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(rec->view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  else if (!platform::gpu_render_node_present())
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(rec->view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(rec->view, &clear);
  } else if (GdkRGBA colour;
             spec.background_color && gdk_rgba_parse(&colour, spec.background_color->c_str())) {
    // Without both the first frames show the toolkit's light grey: the web view's
    // colour shows once WebKit paints, the window's until then.
    webkit_web_view_set_background_color(rec->view, &colour);
    ObjectHandle<GtkCssProvider> css(gtk_css_provider_new());
    g_autofree char* text = gdk_rgba_to_string(&colour);
    std::string rule = std::string("window { background-color: ") + text + "; }";
    if (gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr))
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                     GTK_STYLE_PROVIDER(css.get()),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_signal_connect(rec->view, "load-changed", G_CALLBACK(on_load_changed), rec.get());
  apply_policies(rec.get());
  if (spec.drag_drop) {
    g_signal_connect(rec->view, "drag-motion", G_CALLBACK(on_drag_motion), rec.get());
    g_signal_connect(rec->view, "drag-drop", G_CALLBACK(on_drag_drop), rec.get());
    g_signal_connect(rec->view, "drag-leave", G_CALLBACK(on_drag_leave), rec.get());
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(rec->view));
  // A window the user cannot resize takes its content's size, not its default size.
  if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(rec->view), spec.width, spec.height);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), rec.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), rec.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), rec.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), rec.get());
  // WebKit hides the page of a minimised window but not of a covered one; the X
  // server says when a window is fully covered (never under a compositing
  // manager, where every window counts as seen).
  gtk_widget_add_events(GTK_WIDGET(window), GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(window, "visibility-notify-event", G_CALLBACK(on_visibility), rec.get());

  if (main_label_.empty()) main_label_ = spec.label;
  WindowRec* raw = rec.get();
  windows_.emplace(spec.label, std::move(rec));

  webkit_web_view_load_uri(raw->view, page_address(spec.url).c_str());
  gtk_widget_show(GTK_WIDGET(raw->view));
  if (spec.maximized) gtk_window_maximize(window);
  if (spec.fullscreen) gtk_window_fullscreen(window);
  if (spec.visible) gtk_widget_show(GTK_WIDGET(window));
  return {};
}

Result<WindowRec*> GtkBackend::find(std::string_view operation, const std::string& label) {
  if (auto here = require_main_thread(operation); !here) return std::move(here).take_error();
  auto it = windows_.find(label);
  if (it == windows_.end()) return err("window not found: " + label);
  return it->second.get();
}

void GtkBackend::window_event(WindowRec* rec, WindowEvent::Kind kind, bool* prevented) {
  WindowEvent event{rec->label, kind};
  auto app = handle();
  for (auto& hook : window_hooks_) hook(app, event);
  if (prevented) *prevented = event.close_prevented;
}

gboolean GtkBackend::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  bool prevented = false;
  rec->backend->window_event(rec, WindowEvent::Kind::CloseRequested, &prevented);
  return prevented ? TRUE : FALSE;
}

void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  GtkBackend* self = rec->backend;
  self->window_event(rec, WindowEvent::Kind::Destroyed, nullptr);
  self->forget(rec);
  if (self->windows_.empty() && self->loop_running_) self->request_exit(0);
}

void GtkBackend::forget(WindowRec* rec) {
  g_signal_handlers_disconnect_by_data(rec->content.get(), rec);
  g_signal_handlers_disconnect_by_data(rec->view, rec);
  g_signal_handlers_disconnect_by_data(rec->window, rec);
  windows_.erase(rec->label);  // frees rec and drops its content manager
}

gboolean GtkBackend::on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  const bool obscured = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
  if (obscured == rec->obscured) return FALSE;
  rec->obscured = obscured;
  rec->backend->emit_to(rec, kObscuredEvent,
                        obscured ? R"({"obscured":true})" : R"({"obscured":false})");
  return FALSE;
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

void GtkBackend::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's callbacks.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowRec*>(data)->listeners.clear();
}

// The web view loads a file or link dropped from outside in the page's
// place. The shell handles such drops itself and takes none of them; drags
// within the page (source widget set) stay the web view's.
gboolean GtkBackend::on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                    gpointer) {
  if (gtk_drag_get_source_widget(context)) return FALSE;
  gdk_drag_status(context, GdkDragAction(0), time);
  return TRUE;
}

gboolean GtkBackend::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                  gpointer) {
  if (gtk_drag_get_source_widget(context)) return FALSE;
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

void GtkBackend::on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer) {
  // The web view saw no motion of this drag, so it sees no leave either.
  if (!gtk_drag_get_source_widget(context)) g_signal_stop_emission_by_name(view, "drag-leave");
}

bool GtkBackend::window_exists(const std::string& label) {
  if (!require_main_thread("window_exists")) return false;
  return windows_.count(label) > 0;
}

std::vector<std::string> GtkBackend::window_labels() {
  std::vector<std::string> out;
  if (!require_main_thread("window_labels")) return out;
  for (auto& [label, rec] : windows_) out.push_back(label);
  return out;
}

template <class Op>
Status GtkBackend::with_window(std::string_view operation, const std::string& label, Op op) {
  auto rec = find(operation, label);
  if (!rec) return std::move(rec).take_error();
  op(**rec);
  return {};
}

Status GtkBackend::show_window(const std::string& label) {
  return with_window("show_window", label,
                     [](WindowRec& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}

Status GtkBackend::hide_window(const std::string& label) {
  return with_window("hide_window", label,
                     [](WindowRec& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

Status GtkBackend::unminimize_window(const std::string& label) {
  return with_window("unminimize_window", label,
                     [](WindowRec& w) { gtk_window_deiconify(w.window); });
}

Status GtkBackend::focus_window(const std::string& label) {
  return with_window("focus_window", label, [](WindowRec& w) {
    gtk_window_present_with_time(w.window, GDK_CURRENT_TIME);
  });
}

Status GtkBackend::set_skip_taskbar(const std::string& label, bool skip) {
  return with_window("set_skip_taskbar", label,
                     [skip](WindowRec& w) { gtk_window_set_skip_taskbar_hint(w.window, skip); });
}

Status GtkBackend::set_always_on_top(const std::string& label, bool on_top) {
  return with_window("set_always_on_top", label,
                     [on_top](WindowRec& w) { gtk_window_set_keep_above(w.window, on_top); });
}

Status GtkBackend::set_visible_on_all_workspaces(const std::string& label, bool visible) {
  return with_window("set_visible_on_all_workspaces", label, [visible](WindowRec& w) {
    if (visible) {
      gtk_window_stick(w.window);
    } else {
      gtk_window_unstick(w.window);
    }
  });
}

Status GtkBackend::set_click_through(const std::string& label, bool through) {
  return with_window("set_click_through", label, [through](WindowRec& w) {
    GtkWidget* widget = GTK_WIDGET(w.window);
    gtk_widget_realize(widget);
    if (through) {
      // An empty input shape lets every pointer event fall through to what lies below.
      Handle<cairo_region_t, cairo_region_destroy> empty(cairo_region_create());
      gtk_widget_input_shape_combine_region(widget, empty.get());
    } else {
      gtk_widget_input_shape_combine_region(widget, nullptr);
    }
  });
}

Status GtkBackend::close_window(const std::string& label) {
  return with_window("close_window", label, [this](WindowRec& w) {
    // A close request the hooks may refuse, as the window manager's would be.
    bool prevented = false;
    window_event(&w, WindowEvent::Kind::CloseRequested, &prevented);
    if (!prevented) gtk_widget_destroy(GTK_WIDGET(w.window));
  });
}

Status GtkBackend::destroy_window(const std::string& label) {
  return with_window("destroy_window", label,
                     [](WindowRec& w) { gtk_widget_destroy(GTK_WIDGET(w.window)); });
}

std::vector<Monitor> GtkBackend::monitors() {
  std::vector<Monitor> out;
  if (!require_main_thread("monitors")) return out;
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

}  // namespace quorvel::shell::gtk
