// The native frame on a real X server: where the strips are, that clicks pass
// through them, that they follow display changes and go away when hidden.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Status

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "app/frame.hpp"
#include "app/gtk_loop_backend.hpp"

namespace quorvel::app {
namespace {

using testing::GtkLoopBackend;

// Pairs a window's X id with its geometry, so each strip's input shape, opacity and hints can be
// queried after its position is checked.
struct XWindowInfo {
  Window id;
  StripRect rect;
};

// Orders by x, then y, width and height, so found and expected strips compare equal whatever order
// XQueryTree lists them in.
bool by_position(const StripRect& a, const StripRect& b) {
  return std::tie(a.x, a.y, a.width, a.height) < std::tie(b.x, b.y, b.width, b.height);
}

class FrameStrips : public ::testing::Test {
 protected:
  // One GTK loop and one X connection serve the whole suite and are kept in statics. keep holds a
  // shared owner so that the raw backend pointer stays valid until TearDownTestSuite. If an ASSERT
  // fails here, the function returns with ready still false.
  static void SetUpTestSuite() {
    auto made = testing::make_gtk_app();
    app = new shell::AppHandle(made.first);
    backend = made.second.get();
    keep = new std::shared_ptr<GtkLoopBackend>(made.second);
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // GTK calls belong to the thread that runs gtk_main, so the target window is made there.
    backend->on_ui([] { make_target_window(); });
    ready = true;
  }

  // A failed suite set-up must fail every test, not skip it.
  void SetUp() override { ASSERT_TRUE(ready) << "no X display for the frame"; }
  // The backend's destructor quits and joins the GTK thread, and it can only run after both app
  // and keep have let go of it.
  static void TearDownTestSuite() {
    XCloseDisplay(display);
    delete app;
    delete keep;
  }
  // Each test ends with no frame and a single 1280x720 screen. The drain lets queued work finish
  // before the display list is reset.
  void TearDown() override {
    hide_recording_indicator(*app);
    close_overlay_windows(*app);
    backend->drain();
    backend->on_ui([] { backend->set_monitors({{"screen", 0, 0, 1280, 720, 1.0}}); });
  }

  // A full-screen window under the strips that records where it was clicked.
  static void make_target_window() {
    // A popup window is itself override-redirect, which is why strips_on_screen leaves the target
    // out by its id.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_window_resize(GTK_WINDOW(window), 1280, 720);
    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
    // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK. It
    // writes atomics because the test thread reads them.
    g_signal_connect(window, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer) -> gboolean {
                       clicks_x = int(event->x_root);
                       clicks_y = int(event->y_root);
                       ++clicks;
                       return TRUE;
                     }),
                     nullptr);
    gtk_widget_show(window);
    // The X id is what strips_on_screen compares against to skip this window.
    target = GDK_WINDOW_XID(gtk_widget_get_window(window));
  }

  // Mapped override-redirect windows of the screen other than the target.
  static std::vector<XWindowInfo> strips_on_screen() {
    // GDK's own connection may still hold the requests of the last task.
    backend->on_ui([] { gdk_display_sync(gdk_display_get_default()); });
    // The test's own connection is synced too, so the query sees the server after GDK's requests.
    XSync(display, False);
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<XWindowInfo> out;
    XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (children[i] == target || !XGetWindowAttributes(display, children[i], &attributes))
        continue;
      // Only viewable override-redirect windows count, so strips that are unmapped after a hide,
      // and ordinary managed windows, are skipped.
      if (attributes.map_state != IsViewable || !attributes.override_redirect) continue;
      out.push_back(
          {children[i], {attributes.x, attributes.y, attributes.width, attributes.height}});
    }
    // children may be null when the root has no children.
    if (children) XFree(children);
    return out;
  }

  static std::vector<StripRect> rects(const std::vector<XWindowInfo>& windows) {
    std::vector<StripRect> out;
    for (const auto& w : windows) out.push_back(w.rect);
    std::sort(out.begin(), out.end(), by_position);
    return out;
  }

  // Applies the same frame_strips split to every display. One 1280x720 screen yields four
  // rectangles, as the later size checks expect.
  static std::vector<StripRect> expected(const std::vector<shell::Monitor>& monitors) {
    std::vector<StripRect> out;
    for (const auto& m : monitors) {
      auto strips = frame_strips(m.x, m.y, m.width, m.height);
      out.insert(out.end(), strips.begin(), strips.end());
    }
    std::sort(out.begin(), out.end(), by_position);
    return out;
  }

  // Capturing by reference is fine because on_ui waits for the task. The monitors are set before
  // the signal, so the frame's handler reads the new list.
  static void change_displays(std::vector<shell::Monitor> monitors) {
    backend->on_ui([&] {
      backend->set_monitors(monitors);
      g_signal_emit_by_name(gdk_screen_get_default(), "monitors-changed");
    });
  }

  static inline bool ready = false;
  static inline shell::AppHandle* app = nullptr;
  static inline GtkLoopBackend* backend = nullptr;
  static inline std::shared_ptr<GtkLoopBackend>* keep = nullptr;
  static inline Display* display = nullptr;
  static inline Window target = 0;
  // Written on the GTK thread and read on the test thread.
  static inline std::atomic<int> clicks{0}, clicks_x{-1}, clicks_y{-1};
};

TEST_F(FrameStrips, StripsSurroundTheDisplayAndLetClicksThrough) {
  ::testing::internal::CaptureStderr();
  show_recording_indicator_with_app(*app);
  auto windows = strips_on_screen();
  // Nothing is printed on the native path; the fallback would print a line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rects(windows), expected({{"screen", 0, 0, 1280, 720, 1.0}}));

  Atom opacity_atom = XInternAtom(display, "_NET_WM_WINDOW_OPACITY", False);
  for (const auto& w : windows) {
    int count = -1, ordering = 0;
    // An input shape with zero rectangles takes no pointer input, so clicks reach whatever lies
    // beneath.
    XRectangle* input = XShapeGetRectangles(display, w.id, ShapeInput, &count, &ordering);
    EXPECT_EQ(count, 0) << "a strip takes no pointer input";
    if (input) XFree(input);

    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(display, w.id, opacity_atom, 0, 1, False, XA_CARDINAL, &type,
                                 &format, &items, &after, &data),
              Success);
    ASSERT_EQ(items, 1u);
    // Format-32 items come as longs; the value is the low 32 bits.
    auto cardinal = std::uint32_t(*reinterpret_cast<unsigned long*>(data));
    // The property is a fraction of 4294967295. The strips are expected at 235 on a 0 to 255
    // scale, within half a step.
    double opacity = double(cardinal) / 4294967295.0;
    EXPECT_NEAR(opacity * 255, 235, 0.5);
    XFree(data);

    XWMHints* hints = XGetWMHints(display, w.id);
    ASSERT_NE(hints, nullptr);
    // Both the hint flag and a false input field are required.
    EXPECT_TRUE((hints->flags & InputHint) && !hints->input) << "a strip never takes the focus";
    XFree(hints);
  }

  // On the top strip, in the middle of the screen's width.
  clicks = 0;
  // The point (640, 2) lies on the top strip. It must reach the target beneath at exactly those
  // root coordinates.
  ASSERT_EQ(std::system("xdotool mousemove 640 2 click 1"), 0);
  // Waits at most 200 times 10 ms for the click to arrive.
  for (int i = 0; i < 200 && clicks == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(clicks.load(), 1);
  EXPECT_EQ(clicks_x.load(), 640);
  EXPECT_EQ(clicks_y.load(), 2);

  hide_recording_indicator(*app);
  close_overlay_windows(*app);
  // After a hide and a close, no strip window is left mapped.
  EXPECT_TRUE(strips_on_screen().empty());
}

// Two side-by-side displays are shown twice. The second show must replace the first set rather
// than add to it.
TEST_F(FrameStrips, ShowingTwiceLeavesOneSetForEveryDisplay) {
  std::vector<shell::Monitor> two{{"left", 0, 0, 640, 720, 1.0}, {"right", 640, 0, 640, 720, 1.0}};
  backend->on_ui([&] { backend->set_monitors(two); });
  show_recording_indicator_with_app(*app);
  show_recording_indicator_with_app(*app);
  EXPECT_EQ(rects(strips_on_screen()), expected(two));
}

TEST_F(FrameStrips, NoStripIsMadeWithoutItsWindowClass) {
  // The answer's text, not the answer: GCC 12 at -O2 takes the destruction
  // of a failed Result<unique_ptr> inside the task for a free of the stack.
  auto refusal = backend->on_ui([] {
    // An empty window class is refused before any window exists, and strips_on_screen confirms
    // that nothing was mapped.
    auto shown = shell::show_strips("", {{0, 0, 100, 5}, {0, 95, 100, 5}}, {0, 1, 0, 1});
    return shown.ok() ? std::string("shown") : shown.error();
  });
  EXPECT_EQ(refusal, "Recording frame class is missing.");
  EXPECT_TRUE(strips_on_screen().empty());
}

TEST_F(FrameStrips, DisplayChangesRebuildOnlyWhileTheFrameIsWanted) {
  show_recording_indicator_with_app(*app);
  // Four strips for the single 1280x720 screen.
  ASSERT_EQ(strips_on_screen().size(), 4u);

  // The strips follow the new layout, including the 3x3 display, whatever frame_strips makes of
  // it.
  std::vector<shell::Monitor> changed{{"a", 0, 0, 800, 600, 1.0}, {"b", 800, 0, 3, 3, 1.0}};
  change_displays(changed);
  EXPECT_EQ(rects(strips_on_screen()), expected(changed));

  ::testing::internal::CaptureStderr();
  // A zero-area display makes the rebuild fail. This prints one line and builds neither strips nor
  // fallback windows.
  change_displays({{"empty", 0, 0, 0, 0, 1.0}});
  auto after_failure = strips_on_screen();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Unable to rebuild recording frame after display change: Recording frame has no "
            "drawable area.\n");
  EXPECT_TRUE(after_failure.empty()) << "no fallback after a failed rebuild";
  EXPECT_TRUE(backend->window_labels().empty());

  // Failed until the next show: later display changes build nothing.
  ::testing::internal::CaptureStderr();
  // The frame stays failed until the next show, so a usable display change builds nothing and
  // prints nothing.
  change_displays({{"screen", 0, 0, 1280, 720, 1.0}});
  EXPECT_TRUE(strips_on_screen().empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  show_recording_indicator_with_app(*app);
  EXPECT_EQ(strips_on_screen().size(), 4u);
  hide_recording_indicator(*app);
  close_overlay_windows(*app);
  // After a hide, display changes never rebuild the frame.
  change_displays({{"screen", 0, 0, 1280, 720, 1.0}});
  EXPECT_TRUE(strips_on_screen().empty()) << "a display change after hiding brings nothing back";
}

TEST_F(FrameStrips, ADisplayChangeLeavesTheFallbackFrameAlone) {
  // No drawable area: the fallback windows take the strips' place.
  backend->on_ui([] { backend->set_monitors({{"empty", 0, 0, 0, 0, 1.0}}); });
  ::testing::internal::CaptureStderr();
  show_recording_indicator_with_app(*app);
  // Lets the queued fallback work finish before the labels are read.
  backend->drain();
  (void)::testing::internal::GetCapturedStderr();
  // Reads the frame's window labels on the GTK thread, filtered from all labels.
  auto fallback = [] {
    return backend->on_ui([] { return frame_window_labels(backend->window_labels()); });
  };
  ASSERT_EQ(fallback(), std::vector<std::string>{"recording-frame-0"});

  // While the fallback is shown, a display change leaves it in place and adds no native strips.
  change_displays({{"screen", 0, 0, 1280, 720, 1.0}});
  EXPECT_TRUE(strips_on_screen().empty()) << "native strips on top of the fallback windows";
  EXPECT_EQ(fallback(), std::vector<std::string>{"recording-frame-0"});
}

// Each show is followed at once by a hide from the test thread, while the GTK thread may still be
// building. After five rounds, no strip may remain.
TEST_F(FrameStrips, AShowThenAHideFromAnotherThreadEndsWithNoStrips) {
  for (int i = 0; i < 5; ++i) {
    show_recording_indicator_with_app(*app);
    hide_recording_indicator(*app);
    close_overlay_windows(*app);
  }
  EXPECT_TRUE(strips_on_screen().empty());
}

}  // namespace
}  // namespace quorvel::app
