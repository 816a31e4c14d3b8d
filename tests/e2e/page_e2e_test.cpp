// The page where the worker meets it: in the program's own web view, with the
// X server's own key and wheel events, at the default size, the smallest and
// at 200 % scaling.
#include <sys/wait.h>

#include "e2e/program_driver.hpp"
#include "shell/url_handler.hpp"

namespace quorvel::e2e {
namespace {

// The X display as the tests see it; the program is looked at from outside.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  Display* display() const { return display_; }
  Window main_window(pid_t pid, std::chrono::milliseconds limit = 60s) {
    Window found = 0;
    eventually(
        [&] {
          auto shown = testing::mapped_windows_of(display_, pid);
          if (!shown.empty()) found = shown.front();
          return found != 0;
        },
        limit, 10ms);
    return found;
  }

 private:
  Display* display_;
};

// Keys through XTEST, as a keyboard makes them: the toolkit turns them into its
// own events (Shift+Tab arrives as ISO_Left_Tab).
class Keyboard {
 public:
  Keyboard(Program& app, Window window) : app_(app) {
    EXPECT_EQ(run("xdotool windowfocus --sync " + std::to_string(window)), 0);
    EXPECT_TRUE(app_.wait_script("document.hasFocus()")) << "the page never had the keyboard";
    // Each key's release, counted by the page: a key has been handled when it is seen.
    app_.script(
        "window.__keys = {up: 0, down: []};"
        "addEventListener('keydown', e => window.__keys.down.push((e.shiftKey ? 'Shift+' : '') + e.key), true);"
        "addEventListener('keyup', e => { if (e.key !== 'Shift') window.__keys.up++; }, true);"
        "return null;");
  }
  // Presses `key` (xdotool's names) and waits until the page has seen it go up.
  void press(const std::string& key) {
    ++sent_;
    ASSERT_EQ(run("xdotool key --clearmodifiers " + key), 0);
    ASSERT_TRUE(app_.wait_script("window.__keys.up >= " + std::to_string(sent_)))
        << key << " never reached the page";
  }
  // The key values the page saw, for the message of a failed step.
  std::string seen() { return app_.script("return window.__keys.down.join(' ')").dump(); }

 private:
  Program& app_;
  int sent_ = 0;
};

// What holds the keyboard: the dialog's own box, a control by its class or id,
// or whatever else.
std::string focused(Program& app, const std::string& dialog) {
  return app.script(
      "const a = document.activeElement, d = document.querySelector(arguments[0]);"
      "if (!a || a === document.body) return 'nothing';"
      "if (a === d) return 'the dialog';"
      "return (d && d.contains(a) ? '' : 'outside: ') + (a.id || a.className || a.tagName);",
      {dialog});
}

// Every control that is not drawn in the page's own face: its text set in
// the body's face beside it would have another width.
const char* kForeignFaces = R"(
  const face = getComputedStyle(document.body).fontFamily;
  const probe = document.createElement('span');
  probe.style.cssText = 'position:fixed;left:0;top:0;visibility:hidden;white-space:pre';
  document.body.appendChild(probe);
  const out = [];
  for (const el of document.querySelectorAll('button, input, select, textarea, label')) {
    if (!el.getClientRects().length) continue;
    if (getComputedStyle(el).fontFamily !== face) {
      out.push((el.className || el.tagName) + ': ' + getComputedStyle(el).fontFamily);
      continue;
    }
    // The control's first text, as drawn, against the same text in the body's face.
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    let node;
    while ((node = walker.nextNode()) && !node.textContent.trim());
    if (!node) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const style = getComputedStyle(node.parentElement);
    for (const p of ['fontSize', 'fontWeight', 'fontStyle', 'letterSpacing', 'textTransform'])
      probe.style[p] = style[p];
    probe.textContent = node.textContent;
    const drawn = range.getBoundingClientRect().width, expected = probe.getBoundingClientRect().width;
    if (Math.abs(drawn - expected) > 0.5)
      out.push((el.className || el.tagName) + ' "' + node.textContent.trim() + '": ' + drawn.toFixed(1) +
               ' px wide, ' + expected.toFixed(1) + ' in the page face');
  }
  probe.remove();
  return out;)";

// Parts of the page outside the window or outside the part of their scroller in view.
const char* kOutOfView = R"(
  const problems = [];
  for (const selector of arguments[0]) {
    const element = document.querySelector(selector);
    if (!element) { problems.push(selector + ': missing'); continue; }
    const box = element.getBoundingClientRect();
    let view = {top: 0, bottom: innerHeight, left: 0, right: innerWidth};
    for (let up = element.parentElement; up; up = up.parentElement) {
      if (!/(auto|scroll|hidden)/.test(getComputedStyle(up).overflowY)) continue;
      const clip = up.getBoundingClientRect();
      view = {top: Math.max(view.top, clip.top), bottom: Math.min(view.bottom, clip.bottom),
              left: Math.max(view.left, clip.left), right: Math.min(view.right, clip.right)};
    }
    if (box.top < view.top - 0.5 || box.bottom > view.bottom + 0.5 || box.left < view.left - 0.5 || box.right > view.right + 0.5)
      problems.push(selector + ': ' + Math.round(box.top) + '-' + Math.round(box.bottom) + ' outside ' + Math.round(view.top) + '-' + Math.round(view.bottom));
  }
  return problems;)";

// Entry animations move boxes by a few pixels: measured once they have run.
bool animations_settled(Program& app) {
  return app.wait_script(
      "document.getAnimations().every(a => a.playState !== 'running' ||"
      " a.effect.getComputedTiming().iterations === Infinity)");
}

class Page : public ::testing::Test {
 protected:
  // Signs in with the seeded worker; the cooling reminder shows unless `reminded`.
  void sign_in(Program& app, bool reminded) {
    ASSERT_TRUE(app.wait_script("document.querySelector('input[name=email]')"));
    if (reminded)
      app.script("localStorage.setItem('quorvel:cooling-fan-dismissed', '1'); return null;");
    app.type("input[name=email]", "worker@example.com");
    app.type("input[name=password]", "worker-password");
    app.click(".login-form button[type=submit]");
    ASSERT_TRUE(app.wait_script("document.querySelector('.recorder-screen')"));
  }

  Sandbox box;
  testing::DevBackend backend{kPagePort};
  Screen screen;
};

TEST_F(Page, TheDialogsHoldTheKeyboardBothWays) {
  struct Case {
    std::string name, dialog;
    bool forced_update;
    // Each key and the control it leaves the keyboard on.
    std::vector<std::pair<std::string, std::string>> steps;
  };
  const std::string box_id = "cooling-fan-dismiss-input", ok = "cooling-fan-ok",
                    download = "update-modal__button";
  const std::vector<Case> cases = {
      {"the cooling reminder",
       ".cooling-fan-overlay",
       false,
       {{"Tab", box_id},
        {"Tab", ok},
        {"Tab", box_id},
        {"shift+Tab", ok},
        {"shift+Tab", box_id},
        {"shift+Tab", ok},
        {"Tab", box_id}}},
      {"Update required",
       ".update-modal-overlay",
       true,
       {{"Tab", download}, {"Tab", download}, {"shift+Tab", download}, {"shift+Tab", download}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.reset();
    testing::UrlHandler opener;
    if (c.forced_update)
      backend.post("/__control/update", {{"version", "9.9.9"},
                                         {"downloadUrl", "https://example.invalid/setup.exe"},
                                         {"forceUpdate", true}});
    Program app;
    sign_in(app, c.forced_update);
    ASSERT_TRUE(app.wait_script("document.querySelector('" + c.dialog + "')"));
    if (!c.forced_update) {
      ASSERT_TRUE(app.wait_script("document.querySelector('.cooling-fan-timer.ready')"));
    }
    Window window = screen.main_window(app.pid());
    ASSERT_NE(window, 0u);
    Keyboard keys(app, window);
    EXPECT_EQ(focused(app, c.dialog), "the dialog");
    for (const auto& [key, control] : c.steps) {
      keys.press(key);
      ASSERT_EQ(focused(app, c.dialog), control)
          << "after " << key << "; the page saw " << keys.seen();
    }
    // Enter on the focused control acts: OK closes the reminder, the download opens.
    keys.press("shift+Tab");
    keys.press("Return");
    if (c.forced_update) {
      EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://example.invalid/setup.exe"});
    } else {
      EXPECT_TRUE(app.wait_script("!document.querySelector('.cooling-fan-overlay')"))
          << "Enter on OK left the reminder open";
      EXPECT_TRUE(app.wait_script("document.querySelector('.recorder-screen')"));
    }
  }
}

// Every control of every screen in the page's own face: the sign-in form, the
// recorder screen, the cooling reminder, the uploads panel and Update required.
TEST_F(Page, EveryControlIsDrawnInThePageFace) {
  auto expect_own_faces = [](Program& app, const std::string& where) {
    ASSERT_TRUE(animations_settled(app));
    EXPECT_EQ(app.script(kForeignFaces), json::array()) << where;
  };
  {
    Program app;
    ASSERT_TRUE(app.wait_script("document.querySelector('.login-form')"));
    expect_own_faces(app, "sign-in");
    sign_in(app, false);
    ASSERT_TRUE(app.wait_script("document.querySelector('.cooling-fan-timer.ready')"));
    expect_own_faces(app, "the cooling reminder");
    app.click(".cooling-fan-ok");
    ASSERT_TRUE(app.wait_ready());
    expect_own_faces(app, "the recorder screen");
    app.click(".uploads-nav-btn");
    ASSERT_TRUE(app.wait_script("document.querySelector('.uploads-modal .uploads-switch')"));
    expect_own_faces(app, "the uploads panel");
  }
  backend.post("/__control/update", {{"version", "9.9.9"},
                                     {"downloadUrl", "https://example.invalid/setup.exe"},
                                     {"forceUpdate", true}});
  // Signed in still: the recorder screen comes up at once, under the dialog.
  Program app;
  ASSERT_TRUE(app.wait_script("document.querySelector('.update-modal__button')"));
  expect_own_faces(app, "Update required");
}

// Two ready chunks and one uploading at the default size: the row in progress
// shows whole, its progress bar with it, without a scroll.
TEST_F(Page, TheUploadInProgressShowsWithTheReadyOnes) {
  // Two recordings waiting for "Upload now", as an earlier run left them.
  for (int hour : {8, 9}) {
    std::string id = "job-" + std::to_string(hour);
    fs::path folder = box.pending() / id;
    write_file(folder / "recording.mp4", std::string(1 << 20, 'x'));
    std::string start = "2026-12-16T0" + std::to_string(hour) + ":00:00";
    std::string end = "2026-12-16T" + std::string(hour == 9 ? "10" : "09") + ":00:00";
    json job = {{"id", id},
                {"label", ""},
                {"localPath", (folder / "recording.mp4").string()},
                {"mimeType", "video/mp4"},
                {"fileSizeBytes", 1 << 20},
                {"durationSeconds", 3600},
                {"startedAt", start},
                {"endedAt", end},
                {"shiftId", "shift-0001"},
                {"status", "ready"},
                {"recordingId", nullptr},
                {"uploadUrl", nullptr},
                {"uploadUrlCreatedAt", nullptr},
                {"driveFileId", nullptr},
                {"bytesUploaded", 0},
                {"attempts", 0},
                {"lastError", nullptr},
                {"nextRetryAt", nullptr},
                {"createdAt", std::to_string(1765872000000LL + hour)},
                {"percent", 0},
                {"timeRegistered", false},
                {"segmentIndex", nullptr}};
    write_file(folder / "job.json", job.dump(2));
  }
  write_file(box.app_data() / "upload-preferences.json", R"({"autoUpload": false})");
  // And one uploading: Drive holds its first chunk.
  backend.fault({{"path", "/upload/drive/*"}, {"method", "PUT"}, {"hold", true}, {"times", -1}});
  Program app;
  sign_in(app, true);
  ASSERT_TRUE(app.wait_ready());
  fs::path file = box.tmp() / "quorvel-e2e-uploading.mp4";
  write_file(file, std::string(1 << 20, 'x'));
  app.invoke("enqueue_upload_job", {{"path", file.string()},
                                    {"durationSeconds", 1800},
                                    {"startedAt", "2026-12-16T10:00:00"},
                                    {"endedAt", "2026-12-16T10:30:00"},
                                    {"shiftId", "shift-0001"}});
  ASSERT_TRUE(eventually([&] { return backend.get("/__control/held").json()["held"] >= 1; }, 60s))
      << "the upload never reached Drive: " << app.jobs().dump();
  app.click(".uploads-nav-btn");
  ASSERT_TRUE(app.wait_script(
      "document.querySelectorAll('.upload-row').length === 3 && document.querySelector('.upload-row .upload-bar')"));
  ASSERT_TRUE(animations_settled(app));
  auto rect = app.d().command("GET", "/window/rect");
  EXPECT_EQ(rect["width"], 780);
  EXPECT_EQ(rect["height"], 520);
  EXPECT_EQ(app.script(std::string("const f = () => {") + kOutOfView + "}; return f();",
                       {{".upload-section + .upload-section .upload-row", ".upload-bar",
                         ".upload-section .upload-row"}}),
            json::array());
  backend.post("/__control/release", json::object());
}

TEST_F(Page, TheRecorderScreenKeepsEverythingInViewAtTheSmallestSize) {
  Program app;
  sign_in(app, true);
  ASSERT_TRUE(app.wait_ready());
  app.d().command("POST", "/window/rect", {{"width", 720}, {"height", 480}});
  ASSERT_TRUE(app.wait_script("innerWidth === 720 && innerHeight === 480"));
  ASSERT_TRUE(animations_settled(app));
  EXPECT_EQ(app.script(std::string("const f = () => {") + kOutOfView + "}; return f();",
                       {{".uploads-nav-btn", ".signout-btn", ".shift-card", ".timer", ".record-btn",
                         ".record-hint", ".user-chip"}}),
            json::array());
  EXPECT_GE(app.script("return document.querySelector('.shift-card').getBoundingClientRect().top -"
                       " document.querySelector('.recorder-top').getBoundingClientRect().bottom")
                .get<double>(),
            12);
}

// On a 1366 x 768 screen at 200 % the window has 683 x 384 units: the sign-in
// page starts with its logo whole and the wheel brings its last button into view.
TEST_F(Page, TheSignInPageAt200PercentScrollsToEveryControl) {
  ::setenv("GDK_SCALE", "2", 1);
  Program app;
  ::unsetenv("GDK_SCALE");
  ASSERT_TRUE(app.wait_script("document.querySelector('.login-form')"));
  ASSERT_TRUE(animations_settled(app));
  EXPECT_LE(app.script("return innerHeight").get<int>(), 384);
  EXPECT_GE(app.script("return document.querySelector('.brand-logo').getBoundingClientRect().top")
                .get<double>(),
            0);
  Window window = screen.main_window(app.pid());
  ASSERT_NE(window, 0u);
  const std::string google =
      "document.querySelector('.btn-google').getBoundingClientRect().bottom <= innerHeight";
  EXPECT_TRUE(eventually(
      [&] {
        run("xdotool mousemove --window " + std::to_string(window) + " 200 150 click 5");
        return app.script("return " + google) == true;
      },
      30s, 200ms))
      << "the wheel did not bring \"Continue with Google\" into view";
  // The whole form is reachable that way, and nothing but the page's own box scrolls.
  const auto& d = app.script(
      "const s = document.scrollingElement; return [s.scrollTop, s.scrollHeight <= innerHeight]");
  EXPECT_EQ(d, json({0, true}));
}

// Mapping shows the page's own background from the first frame, never the
// toolkit's light grey while the web view has not painted yet.
TEST_F(Page, TheFirstFrameIsThePageBackground) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(kProgram.c_str(), kProgram.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Window window = screen.main_window(pid);
  ASSERT_NE(window, 0u);
  Display* d = screen.display();
  int grey = 0, frames = 0;
  bool painted = false;
  // Frames from the map until the sign-in's green button shows.
  eventually(
      [&] {
        XWindowAttributes at;
        if (!XGetWindowAttributes(d, window, &at)) return false;
        XImage* image = XGetImage(d, window, 0, 0, at.width, at.height, AllPlanes, ZPixmap);
        if (!image) return false;
        ++frames;
        long light = 0, green = 0, all = 0;
        for (int y = 0; y < at.height; y += 4)
          for (int x = 0; x < at.width; x += 4, ++all) {
            // A 24-bit screen: 32 bits a pixel, 0x00rrggbb.
            std::uint32_t p = reinterpret_cast<const std::uint32_t*>(
                image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line)[x];
            int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            // The toolkit's own window background, #f6f5f4.
            if (std::abs(r - 0xf6) < 8 && std::abs(g - 0xf5) < 8 && std::abs(b - 0xf4) < 8) ++light;
            if (g > 0x90 && r < 0x60 && b < 0x90) ++green;
          }
        image->f.destroy_image(image);
        if (light * 2 > all) ++grey;
        painted = green * 200 > all;
        return painted;
      },
      120s, 5ms);
  ::kill(pid, SIGTERM);
  if (!eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 60s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(painted) << "the sign-in page never showed";
  EXPECT_EQ(grey, 0) << grey << " of " << frames << " frames before the page were light grey";
}

// A window manager (openbox) with a panel along the bottom of the screen: the
// window, title bar included, opens inside the work area at 200 % too.
class WithPanel {
 public:
  explicit WithPanel(Display* d, int height) : d_(d) {
    // The panel first: the window manager takes the windows it finds at its start.
    Window root = DefaultRootWindow(d_);
    int w = DisplayWidth(d_, DefaultScreen(d_)), h = DisplayHeight(d_, DefaultScreen(d_));
    XSetWindowAttributes attrs{};
    panel_ = XCreateWindow(d_, root, 0, h - height, w, height, 0, CopyFromParent, InputOutput,
                           CopyFromParent, 0, &attrs);
    Atom type = XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False);
    Atom dock = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(d_, panel_, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&dock), 1);
    long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, w - 1};
    XChangeProperty(d_, panel_, XInternAtom(d_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
    XMapWindow(d_, panel_);
    XSync(d_, False);
    wm_ = ::fork();
    if (wm_ == 0) {
      ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ready_ = eventually(
        [&] {
          auto area = work_area();
          return area.size() == 4 && area[3] == h - height;
        },
        60s, 20ms);
  }
  ~WithPanel() {
    XDestroyWindow(d_, panel_);
    XSync(d_, False);
    ::kill(wm_, SIGTERM);
    ::waitpid(wm_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  // x, y, width, height of the first desktop's work area, in pixels.
  std::vector<long> work_area() { return cardinals(DefaultRootWindow(d_), "_NET_WORKAREA", 4); }
  // The managed window of `pid`.
  Window client_of(pid_t pid) {
    for (long w : cardinals(DefaultRootWindow(d_), "_NET_CLIENT_LIST", 64)) {
      auto owner = cardinals(static_cast<Window>(w), "_NET_WM_PID");
      if (owner.size() == 1 && owner[0] == pid) return static_cast<Window>(w);
    }
    return 0;
  }
  // The window's outer box, title bar and borders included: x, y, width, height.
  std::vector<long> frame_of(Window w) {
    auto extents = cardinals(w, "_NET_FRAME_EXTENTS", 4);  // left, right, top, bottom
    XWindowAttributes at;
    Window child;
    int x = 0, y = 0;
    if (extents.size() != 4 || !XGetWindowAttributes(d_, w, &at) ||
        !XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child))
      return {};
    return {x - extents[0], y - extents[2], at.width + extents[0] + extents[1],
            at.height + extents[2] + extents[3]};
  }

 private:
  std::vector<long> cardinals(Window w, const char* name, long count = 1) {
    std::vector<long> out;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, count, False, AnyPropertyType,
                           &type, &format, &items, &after, &data) == Success &&
        data && format == 32) {
      auto* values = reinterpret_cast<long*>(data);
      out.assign(values, values + items);
    }
    if (data) XFree(data);
    XSync(d_, False);
    XSetErrorHandler(old);
    return out;
  }

  Display* d_;
  pid_t wm_ = -1;
  Window panel_ = 0;
  bool ready_ = false;
};

TEST_F(Page, TheWholeWindowOpensInsideTheWorkAreaAt200Percent) {
  WithPanel desktop(screen.display(), 54);
  ASSERT_TRUE(desktop.ready()) << "openbox did not take the panel's strut";
  ::setenv("GDK_SCALE", "2", 1);
  Program app;
  ::unsetenv("GDK_SCALE");
  auto area = desktop.work_area();
  std::vector<long> frame;
  // Placed and fitted once the window manager has framed it.
  bool inside = eventually(
      [&] {
        Window w = desktop.client_of(app.pid());
        frame = w ? desktop.frame_of(w) : std::vector<long>{};
        return frame.size() == 4 && frame[1] >= area[1] && frame[0] >= area[0] &&
               frame[1] + frame[3] <= area[1] + area[3] && frame[0] + frame[2] <= area[0] + area[2];
      },
      60s);
  EXPECT_TRUE(inside) << "the window's frame " << json(frame).dump() << " in the work area "
                      << json(area).dump();
  // And its page still takes the whole of the window.
  EXPECT_TRUE(app.wait_script("innerHeight > 0 && document.querySelector('.login-form')"));
}

}  // namespace
}  // namespace quorvel::e2e
