#include "app/frame.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "app/window_events.hpp"
#include "common/log.hpp"
#include "shell/frame_strips.hpp"

namespace quorvel::app {
namespace {

constexpr shell::StripColour kFrameColour{
    .red = 34 / 255.0, .green = 197 / 255.0, .blue = 94 / 255.0, .opacity = 235 / 255.0};

// The strips of the current native frame; swapped in and out under the lock
// only. Never destroyed, so no toolkit call runs after the loop.
std::mutex frame_windows_mutex;
std::unique_ptr<shell::StripSet>& frame_windows() {
  static auto* strips = new std::unique_ptr<shell::StripSet>();
  return *strips;
}

// The strips' window class, named once on first use.
const std::string& frame_class_name() {
  static const std::string* name = new std::string("QuorvelFrame");
  return *name;
}

// Present while a frame is wanted: a display change rebuilds it only then.
std::mutex frame_app_mutex;
std::optional<shell::AppHandle> frame_app_handle;

std::optional<shell::AppHandle> wanted_frame_app() {
  std::lock_guard lock(frame_app_mutex);
  return frame_app_handle;
}

bool native_frame_shown() {
  std::lock_guard lock(frame_windows_mutex);
  return frame_windows() != nullptr;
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

void rebuild_on_display_change() {
  auto app = wanted_frame_app();
  if (!app) return;
  (void)app->post_to_main([app = *app] { rebuild_recording_frame(app); });
}

// Whether strips can be made here, and the display-change watch; decided on
// the first build, for the life of the process.
bool frame_support_ready() {
  static const bool ready = [] {
    if (!shell::strips_supported()) return false;
    shell::on_displays_changed(rebuild_on_display_change);
    return true;
  }();
  return ready;
}

Status set_overlay_always_on_top(shell::Backend& backend, const std::string& label) {
  return backend.set_always_on_top(label, true);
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
    // The shell does the fallback's window work where it can.
    if (auto opened = open_overlay_windows(app); !opened)
      log::error("Unable to show recording frame overlay: " + opened.error());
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
  std::vector<StripRect> rects;
  for (const auto& monitor : monitors) {
    auto strips = frame_strips(monitor.x, monitor.y, monitor.width, monitor.height);
    rects.insert(rects.end(), strips.begin(), strips.end());
  }
  if (rects.empty()) return err("Recording frame has no drawable area.");
  auto built = shell::show_strips(frame_class_name(), rects, kFrameColour);
  if (!built) return err(built.error());
  std::lock_guard lock(frame_windows_mutex);
  frame_windows() = std::move(*built);
  return {};
}

void destroy_frame_windows() {
  std::unique_ptr<shell::StripSet> old;
  {
    std::lock_guard lock(frame_windows_mutex);
    old.swap(frame_windows());
  }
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
    options.visible_on_all_workspaces = true;
    options.focused = false;
    options.focusable = false;
    options.skip_taskbar = true;
    const auto& label = options.label;
    if (auto created = backend.create_window(options); !created) return created;
    // On top before and after the rest: a window manager may drop the hint
    // while the window is set up or mapped.
    if (auto on_top = set_overlay_always_on_top(backend, label); !on_top) return on_top;
    if (auto through = backend.set_click_through(label, true); !through) return through;
    if (auto on_top = backend.set_always_on_top(label, true); !on_top) return on_top;
    if (auto everywhere = backend.set_visible_on_all_workspaces(label, true); !everywhere)
      return everywhere;
    if (auto shown = backend.show_window(label); !shown) return shown;
    if (auto on_top = set_overlay_always_on_top(backend, label); !on_top) return on_top;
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
