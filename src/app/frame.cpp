#include "app/frame.hpp"

#include <gdk/gdkx.h>
// Xlib defines Status as a macro; ours is quorvel::Status.
#undef Status
#include <gtk/gtk.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "app/window_events.hpp"
#include "common/log.hpp"

namespace quorvel::app {
namespace {

constexpr double kFrameRed = 34 / 255.0, kFrameGreen = 197 / 255.0, kFrameBlue = 94 / 255.0;
constexpr double kFrameOpacity = 235 / 255.0;

// The strips of the current native frame; swapped in and out under the lock only.
std::mutex frame_windows_mutex;
std::vector<GtkWidget*> frame_windows;

// Present while a frame is wanted: a display change rebuilds it only then.
std::mutex frame_app_mutex;
std::optional<shell::AppHandle> frame_app_handle;

std::optional<shell::AppHandle> wanted_frame_app() {
  std::lock_guard lock(frame_app_mutex);
  return frame_app_handle;
}

bool native_frame_shown() {
  std::lock_guard lock(frame_windows_mutex);
  return !frame_windows.empty();
}

// Only the native frame follows the displays: the fallback windows stay as
// they are, and after a failed rebuild nothing is tried until the next show.
void rebuild_recording_frame(const shell::AppHandle& app) {
  if (!native_frame_shown()) return;
  auto built = build_frame_windows(app);
  if (!built) {
    log::error("Unable to rebuild recording frame after display change: " + built.error());
  }
}

void on_monitors_changed(GdkScreen*, gpointer) {
  auto app = wanted_frame_app();
  if (!app) return;
  (void)app->post_to_main([app = *app] { rebuild_recording_frame(app); });
}

// Whether strips can be made here (an X display), and the display-change
// watch; decided on the first build, for the life of the process.
bool frame_support_ready() {
  static const bool ready = [] {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    g_signal_connect(gdk_display_get_default_screen(display), "monitors-changed",
                     G_CALLBACK(on_monitors_changed), nullptr);
    return true;
  }();
  return ready;
}

gboolean paint_strip(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, kFrameRed, kFrameGreen, kFrameBlue);
  cairo_paint(cr);
  return TRUE;
}

int gdk_scale() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_monitor(display, 0) : nullptr;
  int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  return std::max(scale, 1);
}

Result<GtkWidget*> create_strip(const StripRect& rect, int scale) {
  // A pop-up is override-redirect: no window manager frames it, focuses it
  // or lists it, and it stays where it is put.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  if (!window) return err("Unable to create a recording frame window.");
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(paint_strip), nullptr);
  int width = std::max(rect.width / scale, 1), height = std::max(rect.height / scale, 1);
  gtk_window_move(GTK_WINDOW(window), rect.x / scale, rect.y / scale);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_resize(GTK_WINDOW(window), width, height);
  gtk_widget_realize(window);
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!gdk_window) {
    gtk_widget_destroy(window);
    return err("Unable to create a recording frame window.");
  }
  // Clicks must reach whatever lies underneath from the first moment on.
  cairo_region_t* nothing = cairo_region_create();
  gdk_window_input_shape_combine_region(gdk_window, nothing, 0, 0);
  cairo_region_destroy(nothing);
  gtk_widget_set_opacity(window, kFrameOpacity);
  gtk_widget_show(window);
  gdk_window_raise(gdk_window);
  return window;
}

void show_recording_frame(const shell::AppHandle& app) {
  auto built = build_frame_windows(app);
  if (built) return;
  log::warning("Native recording frame unavailable (" + built.error() +
               "); using overlay windows.");
  auto opened = open_overlay_windows(app);
  if (!opened) {
    log::error("Unable to show recording frame overlay: " + opened.error());
  }
}

}  // namespace

int frame_thickness(int width, int height) {
  int m = std::min(width / 2, height / 2);
  return m < 2 ? 1 : std::min(m, 5);
}

std::vector<StripRect> frame_strips(int x, int y, int width, int height) {
  int t = frame_thickness(width, height);
  std::vector<StripRect> strips{{x, y, width, t}, {x, y + height - t, width, t}};
  int side = height - 2 * t;
  if (side > 0) {
    strips.push_back({x, y + t, t, side});
    strips.push_back({x + width - t, y + t, t, side});
  }
  std::erase_if(strips, [](const StripRect& s) { return s.width <= 0 || s.height <= 0; });
  return strips;
}

void show_recording_indicator_with_app(const shell::AppHandle& app) {
  show_recording_indicator(app);
}

void show_recording_indicator(const shell::AppHandle& app) {
  if (!app) return;
  {
    std::lock_guard lock(frame_app_mutex);
    frame_app_handle = app;
  }
  if (!app.post_to_main([app] { show_recording_frame(app); })) {
    // Windows are made on the main thread only, and its loop has ended.
    log::error("Unable to show recording frame overlay: the event loop has ended");
  }
}

void hide_recording_indicator(const shell::AppHandle& app) {
  {
    std::lock_guard lock(frame_app_mutex);
    frame_app_handle.reset();
  }
  if (app) (void)app.post_to_main([] { destroy_frame_windows(); });
}

Status build_frame_windows(const shell::AppHandle& app) {
  destroy_frame_windows();
  if (!frame_support_ready()) return err("Unable to register the recording frame window class.");
  auto monitors = app.backend().monitors();
  if (monitors.empty()) return err("No displays found for recording indicator.");
  int scale = gdk_scale();
  std::vector<GtkWidget*> built;
  for (const auto& monitor : monitors) {
    for (const auto& rect : frame_strips(monitor.x, monitor.y, monitor.width, monitor.height)) {
      auto window = create_strip(rect, scale);
      if (!window) {
        for (GtkWidget* made : built) gtk_widget_destroy(made);
        return err(window.error());
      }
      built.push_back(*window);
    }
  }
  if (built.empty()) return err("Recording frame has no drawable area.");
  std::lock_guard lock(frame_windows_mutex);
  frame_windows = std::move(built);
  return {};
}

void destroy_frame_windows() {
  std::vector<GtkWidget*> old;
  {
    std::lock_guard lock(frame_windows_mutex);
    old.swap(frame_windows);
  }
  for (GtkWidget* window : old) gtk_widget_destroy(window);
}

Status open_overlay_windows(const shell::AppHandle& app) {
  close_overlay_windows(app);
  auto& backend = app.backend();
  auto monitors = backend.monitors();
  if (monitors.empty()) return err("No displays found for recording indicator.");
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& monitor = monitors[i];
    double scale = monitor.scale > 0 ? monitor.scale : 1.0;
    shell::WebviewWindowOptions options;
    options.label = std::string(kFrameWindowPrefix) + std::to_string(i);
    options.url = "recording-indicator.html";
    options.title = "";
    options.x = monitor.x / scale;
    options.y = monitor.y / scale;
    options.width = monitor.width / scale;
    options.height = monitor.height / scale;
    options.resizable = options.minimizable = options.maximizable = options.closable = false;
    options.visible = false;
    options.decorations = false;
    options.shadow = false;
    options.transparent = true;
    options.always_on_top = true;
    options.focused = false;
    options.focusable = false;
    options.skip_taskbar = true;
    if (auto created = backend.create_window(options); !created) return created;
    if (auto through = backend.set_click_through(options.label, true); !through) return through;
    if (auto shown = backend.show_window(options.label); !shown) return shown;
  }
  return {};
}

void close_overlay_windows(const shell::AppHandle& app) {
  if (!app) return;
  (void)app.post_to_main([app] {
    auto& backend = app.backend();
    for (const auto& label : frame_window_labels(backend.window_labels())) {
      if (backend.window_exists(label)) (void)backend.close_window(label);
    }
  });
}

std::vector<std::string> frame_window_labels(const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  for (const auto& label : labels) {
    if (is_frame_window_label(label)) out.push_back(label);
  }
  return out;
}

}  // namespace quorvel::app
