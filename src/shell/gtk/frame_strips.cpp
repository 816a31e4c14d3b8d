// The frame's strips as GTK pop-up windows: override-redirect, so no window
// manager frames, focuses or lists them, with an empty input shape so clicks
// reach whatever lies underneath.
#include "shell/frame_strips.hpp"

#include <gdk/gdkx.h>
// Xlib defines Status as a macro; ours is quorvel::Status.
#undef Status
#include <gtk/gtk.h>

#include <algorithm>
#include <string>

namespace quorvel::shell {
namespace {

// Takes the scale of the display's first monitor and uses it for every strip. With no display or
// no monitor it falls back to 1, and the max turns a reported 0 or negative scale into 1, since
// add divides by it.
int display_scale() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_monitor(display, 0) : nullptr;
  int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  return std::max(scale, 1);
}

// Fills the whole strip with the set's colour. Returning TRUE stops GTK's default drawing. Opacity
// is not applied here but on the widget in add.
gboolean paint_strip(GtkWidget*, cairo_t* cr, gpointer data) {
  const auto* colour = static_cast<const StripColour*>(data);
  cairo_set_source_rgb(cr, colour->red, colour->green, colour->blue);
  cairo_paint(cr);
  return TRUE;
}

// Owns each pop-up window that add created, and destroys them all when the set is destroyed. The
// strips therefore stay on screen exactly as long as the caller keeps the set.
class PopupStrips : public StripSet {
 public:
  PopupStrips(std::string_view class_name, StripColour colour)
      : class_name_(class_name), colour_(colour) {}
  ~PopupStrips() override {
    for (GtkWidget* window : windows_) gtk_widget_destroy(window);
  }

  // The rect is in device pixels and is divided by the scale into GTK's units. At scale 2, a strip
  // at 100,40 of 3×1080 becomes one at 50,20 of 1×540. The max keeps a strip narrower than the
  // scale at one unit instead of zero. When this returns an error, the windows added before stay
  // in windows_ and go with the set.
  Status add(const StripRect& rect, int scale) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    if (!window) return err("Unable to create a recording frame window.");
    gtk_widget_set_name(window, class_name_.c_str());
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_widget_set_app_paintable(window, TRUE);
    // The colour lives as long as this set, which outlives its windows.
    g_signal_connect(window, "draw", G_CALLBACK(paint_strip), &colour_);
    int width = std::max(rect.width / scale, 1), height = std::max(rect.height / scale, 1);
    gtk_window_move(GTK_WINDOW(window), rect.x / scale, rect.y / scale);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_resize(GTK_WINDOW(window), width, height);
    // Realized before the shape is set, because only a realized widget has a GdkWindow to shape.
    gtk_widget_realize(window);
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (!gdk_window) {
      gtk_widget_destroy(window);
      return err("Unable to create a recording frame window.");
    }
    windows_.push_back(window);
    // Clicks must reach whatever lies underneath from the first moment on.
    cairo_region_t* nothing = cairo_region_create();
    // The empty region leaves no input area at all, so pointer events pass through the strip.
    gdk_window_input_shape_combine_region(gdk_window, nothing, 0, 0);
    cairo_region_destroy(nothing);
    gtk_widget_set_opacity(window, colour_.opacity);
    gtk_widget_show(window);
    // Raised after it is shown, so the new strip is stacked on top.
    gdk_window_raise(gdk_window);
    return {};
  }

 private:
  std::string class_name_;
  StripColour colour_;
  std::vector<GtkWidget*> windows_;
};

// The data is the heap-held std::function that on_displays_changed attached to the connection.
void on_monitors_changed(GdkScreen*, gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
}

}  // namespace

// Strips are shown only on an X11 display. Any other display, or none, gives false.
bool strips_supported() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

// The callback moves to the heap and is deleted by the closure's destroy notify, so it lives as
// long as the connection. Each call adds one more connection. Without a display the callback is
// dropped and never runs.
void on_displays_changed(std::function<void()> changed) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  g_signal_connect_data(
      gdk_display_get_default_screen(display), "monitors-changed", G_CALLBACK(on_monitors_changed),
      new std::function<void()>(std::move(changed)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
}

// An empty class name is refused before any window exists. At the first strip that fails, the
// partly built set is destroyed with its windows, and that error is returned. An empty list of
// rects gives an empty set.
Result<std::unique_ptr<StripSet>> show_strips(std::string_view class_name,
                                              const std::vector<StripRect>& rects,
                                              StripColour colour) {
  if (class_name.empty()) return err("Recording frame class is missing.");
  auto strips = std::make_unique<PopupStrips>(class_name, colour);
  int scale = display_scale();
  for (const auto& rect : rects) {
    if (auto added = strips->add(rect, scale); !added) return err(added.error());
  }
  return std::unique_ptr<StripSet>(std::move(strips));
}

}  // namespace quorvel::shell
