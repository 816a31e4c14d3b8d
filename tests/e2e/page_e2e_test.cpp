// The page where the worker meets it: in the program's own web view, with the
// X server's own key and wheel events, at the default size, the smallest and
// at 200 % scaling.
#include <sys/wait.h>

#include <zlib.h>

#include <algorithm>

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

// Every kind of visible text (family, weight and style, input values and
// placeholders included) whose used face is not one the page carries: a family
// the page has no face of, the face CSS matching picks for its weight not
// loaded, or characters that none of its faces covers. Calls done(list).
const char* kFallenBackTexts = R"(
  const unquote = f => f.trim().replace(/^["']|["']$/g, '');
  const ranges = face => face.unicodeRange.split(',').map(r => {
    const [a, b] = r.trim().replace(/^U\+/i, '').split('-');
    return b ? [parseInt(a, 16), parseInt(b, 16)]
             : [parseInt(a.replace(/\?/g, '0'), 16), parseInt(a.replace(/\?/g, 'F'), 16)];
  });
  const covers = (face, cp) => ranges(face).some(([a, b]) => cp >= a && cp <= b);
  // CSS font matching's choice among the weights a family has.
  const nearest = (weights, want) => {
    const up = weights.filter(w => w >= want).sort((a, b) => a - b);
    const down = weights.filter(w => w < want).sort((a, b) => b - a);
    if (want >= 400 && want <= 500) {
      const near = up.filter(w => w <= 500);
      return near[0] ?? down[0] ?? up[0];
    }
    return want < 400 ? down[0] ?? up[0] : up[0] ?? down[0];
  };
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node; (node = walker.nextNode());) {
    if (!node.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    if (!range.getClientRects().length) continue;
    texts.push([node.parentElement, node.textContent]);
  }
  for (const input of document.querySelectorAll('input')) {
    if (input.getClientRects().length && (input.value || input.placeholder))
      texts.push([input, input.value || input.placeholder]);
  }
  document.fonts.ready.then(() => {
    const faces = [...document.fonts];
    const problems = new Set();
    for (const [element, text] of texts) {
      const style = getComputedStyle(element);
      if (style.visibility !== 'visible' || Number(style.opacity) === 0) continue;
      const family = unquote(style.fontFamily.split(',')[0]);
      const weight = Number(style.fontWeight);
      const kind = family + ' ' + weight + ' ' + style.fontStyle;
      const own = faces.filter(f => unquote(f.family) === family && f.style === style.fontStyle);
      if (!own.length) { problems.add(kind + ': no face of the page\'s own ("' + text.trim() + '")'); continue; }
      const chosen = nearest([...new Set(own.map(f => Number(f.weight)))], weight);
      for (const ch of text.replace(/\s/g, '')) {
        const face = own.find(f => Number(f.weight) === chosen && covers(f, ch.codePointAt(0)));
        if (!face) problems.add(kind + ': "' + ch + '" in no face of the page\'s own ("' + text.trim() + '")');
        else if (face.status !== 'loaded') problems.add(kind + ': face ' + chosen + ' ' + face.status + ' ("' + text.trim() + '")');
      }
    }
    done([...problems]);
  });)";

// The program's window as the X server shows it, kept as a PNG beside the test
// binary for a look (the driver's own screenshot never answers under Xvfb).
void keep_screenshot(Program& app, const std::string& name) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  Window window = 0;
  auto cardinals = [&](Window w, const char* name, long count) {
    std::vector<unsigned long> out;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, XInternAtom(display, name, False), 0, count, False,
                           AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
        data && format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + items);
    }
    if (data) XFree(data);
    return out;
  };
  eventually(
      [&] {
        auto shown = testing::mapped_windows_of(display, app.pid());
        if (!shown.empty()) window = shown.front();
        // Under a window manager: its list of the windows it manages.
        auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        for (auto w : cardinals(DefaultRootWindow(display), "_NET_CLIENT_LIST", 64)) {
          auto owner = cardinals(static_cast<Window>(w), "_NET_WM_PID", 1);
          if (!window && owner.size() == 1 && static_cast<pid_t>(owner[0]) == app.pid())
            window = static_cast<Window>(w);
        }
        XSync(display, False);
        XSetErrorHandler(old);
        return window != 0;
      },
      10s, 10ms);
  // Taken from the screen where the window lies: a framed window's own image
  // is refused whenever part of it is off the screen.
  XWindowAttributes at{};
  XImage* image = nullptr;
  Window root = DefaultRootWindow(display), child;
  int x = 0, y = 0;
  if (window && XGetWindowAttributes(display, window, &at) &&
      XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) {
    int right = std::min(x + at.width, DisplayWidth(display, DefaultScreen(display)));
    int bottom = std::min(y + at.height, DisplayHeight(display, DefaultScreen(display)));
    x = std::max(x, 0);
    y = std::max(y, 0);
    at.width = right - x;
    at.height = bottom - y;
    if (at.width > 0 && at.height > 0)
      image = XGetImage(display, root, x, y, at.width, at.height, AllPlanes, ZPixmap);
  }
  if (!image) {
    XCloseDisplay(display);
    ADD_FAILURE() << "no picture of the window for " << name;
    return;
  }
  // Rows of filter byte 0 and RGB, from a 24-bit screen's 0x00rrggbb pixels.
  std::string raw;
  for (int y = 0; y < at.height; ++y) {
    raw += '\0';
    const auto* row = reinterpret_cast<const std::uint32_t*>(
        image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line);
    for (int x = 0; x < at.width; ++x)
      raw += {static_cast<char>(row[x] >> 16), static_cast<char>(row[x] >> 8),
              static_cast<char>(row[x])};
  }
  image->f.destroy_image(image);
  XCloseDisplay(display);
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
           reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  packed.resize(packed_size);
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string body = type + data;
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
    return be32(static_cast<std::uint32_t>(data.size())) + body +
           be32(static_cast<std::uint32_t>(crc));
  };
  std::string header = be32(at.width) + be32(at.height) + std::string{8, 2, 0, 0, 0};
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
                    chunk("IDAT", packed) + chunk("IEND", "");
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string file = std::string(test->name()) + "-" + name + ".png";
  std::replace(file.begin(), file.end(), ' ', '-');
  write_file(fs::path(QUORVEL_BINARY_DIR) / "tests" / "e2e" / "screenshots" / file, png);
}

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

  // A recording of an hour from `hour` o'clock waiting for "Upload now", as
  // an earlier run left it.
  void write_ready_job(int hour) {
    std::string id = "job-" + std::to_string(hour);
    fs::path folder = box.pending() / id;
    write_file(folder / "recording.mp4", std::string(1 << 20, 'x'));
    char start[32], end[32];
    std::snprintf(start, sizeof start, "2026-12-16T%02d:00:00", hour);
    std::snprintf(end, sizeof end, "2026-12-16T%02d:00:00", hour + 1);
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
    write_file(box.app_data() / "upload-preferences.json", R"({"autoUpload": false})");
  }
  // Drive holds every upload at its first chunk until released.
  void hold_drive() {
    backend.fault({{"path", "/upload/drive/*"}, {"method", "PUT"}, {"hold", true}, {"times", -1}});
  }
  // One recording queued now, whose upload Drive holds.
  void start_held_upload(Program& app) {
    fs::path file = box.tmp() / "quorvel-e2e-uploading.mp4";
    write_file(file, std::string(1 << 20, 'x'));
    app.invoke("enqueue_upload_job", {{"path", file.string()},
                                      {"durationSeconds", 1800},
                                      {"startedAt", "2026-12-16T10:00:00"},
                                      {"endedAt", "2026-12-16T10:30:00"},
                                      {"shiftId", "shift-0001"}});
    ASSERT_TRUE(eventually([&] { return backend.get("/__control/held").json()["held"] >= 1; }, 60s))
        << "the upload never reached Drive: " << app.jobs().dump();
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

// Every text and control of every screen in the faces the page carries, on a
// machine that has none of its families: the sign-in form, the recorder
// screen, the cooling reminder, the uploads panel and Update required.
TEST_F(Page, EveryTextIsDrawnInThePageOwnFaces) {
  auto expect_own_faces = [](Program& app, const std::string& where) {
    ASSERT_TRUE(animations_settled(app));
    EXPECT_EQ(app.script(kForeignFaces), json::array()) << where;
    EXPECT_EQ(app.d().async_script(kFallenBackTexts), json::array()) << where;
    keep_screenshot(app, where);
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
  for (int hour : {8, 9}) write_ready_job(hour);
  // And one uploading: Drive holds its first chunk.
  hold_drive();
  Program app;
  sign_in(app, true);
  ASSERT_TRUE(app.wait_ready());
  start_held_upload(app);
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

// The "or" between the sign-in buttons sits on the page's own background: the
// pixels around the word, inside its box, match those just beside the box.
TEST_F(Page, TheOrBetweenTheSignInButtonsHasNoBoxOfItsOwn) {
  Program app;
  ASSERT_TRUE(app.wait_script("document.querySelector('.divider span')"));
  ASSERT_TRUE(animations_settled(app));
  keep_screenshot(app, "sign-in");
  Window window = screen.main_window(app.pid());
  ASSERT_NE(window, 0u);
  json at = app.script(
      "const r = document.querySelector('.divider span').getBoundingClientRect();"
      "return [r.left, r.top, r.right, r.bottom, devicePixelRatio, innerWidth];");
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(screen.display(), window, &attrs));
  const double ratio = at[4].get<double>();
  // The web view fills the window: page units map to window pixels by the ratio alone.
  ASSERT_NEAR(at[5].get<double>() * ratio, attrs.width, 1.0);
  XImage* image =
      XGetImage(screen.display(), window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  // Mean brightness of a strip of page units [x0, x1) by the box's height, less
  // the rows of the hairline across the middle.
  const double top = at[1], bottom = at[3], middle = (top + bottom) / 2;
  auto brightness = [&](double x0, double x1) {
    double sum = 0;
    int n = 0;
    for (int y = static_cast<int>((top + 1) * ratio); y < (bottom - 1) * ratio; ++y) {
      if (std::abs(y / ratio - middle) < 2.5) continue;
      for (int x = static_cast<int>(x0 * ratio); x < x1 * ratio; ++x) {
        std::uint32_t p = reinterpret_cast<const std::uint32_t*>(
            image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line)[x];
        sum += ((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff);
        n += 3;
      }
    }
    return sum / std::max(n, 1);
  };
  const double left = at[0], right = at[2];
  // The box's side padding is 10 units wide: 2 to 8 units in from each edge,
  // against 2 to 8 units out.
  double inside_left = brightness(left + 2, left + 8),
         outside_left = brightness(left - 8, left - 2);
  double inside_right = brightness(right - 8, right - 2),
         outside_right = brightness(right + 2, right + 8);
  image->f.destroy_image(image);
  EXPECT_NEAR(inside_left, outside_left, 0.75);
  EXPECT_NEAR(inside_right, outside_right, 0.75);
}

// Sign-out while uploads wait asks in the page's own dialog, in the page's faces,
// and says what waits: ready recordings are not "in progress". No dialog of the
// web view's opens. Cancel keeps the worker signed in; Sign out signs out.
TEST_F(Page, SignOutAsksInThePageWhatIsWaiting) {
  struct Case {
    std::string name;
    bool uploading;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"two ready", false, "2 recordings are ready to upload. Sign out anyway?"},
      {"one uploading and two ready", true,
       "1 recording is still uploading and 2 are ready to upload. Sign out anyway?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.reset();
    std::error_code ec;
    fs::remove_all(box.pending(), ec);
    fs::remove_all(box.app_data() / "desktop-session.json", ec);
    for (int hour : {8, 9}) write_ready_job(hour);
    if (c.uploading) hold_drive();
    Program app;
    sign_in(app, true);
    ASSERT_TRUE(app.wait_ready());
    if (c.uploading) start_held_upload(app);
    const std::string count = c.uploading ? "3" : "2";
    ASSERT_TRUE(app.wait_script("document.querySelector('.uploads-badge')?.textContent === '" +
                                count + "'"));
    app.click(".signout-btn");
    ASSERT_TRUE(app.wait_script("document.querySelector('.confirm-dialog')", 15s))
        << "no dialog of the page's own; the web view's says: " << [&] {
             try {
               return app.d().command("GET", "/alert/text").dump();
             } catch (const std::exception& e) {
               return std::string(e.what());
             }
           }();
    EXPECT_THROW(app.d().command("GET", "/alert/text"), std::runtime_error)
        << "a dialog of the web view's is open too";
    ASSERT_TRUE(animations_settled(app));
    EXPECT_EQ(app.script("return document.querySelector('.confirm-dialog-copy').textContent"),
              c.text);
    EXPECT_EQ(app.script(kForeignFaces), json::array());
    EXPECT_EQ(app.d().async_script(kFallenBackTexts), json::array());
    EXPECT_EQ(
        app.script(std::string("const f = () => {") + kOutOfView + "}; return f();",
                   {{".confirm-dialog", ".confirm-dialog-cancel", ".confirm-dialog-confirm"}}),
        json::array());
    keep_screenshot(app, c.name);
    app.click(".confirm-dialog-cancel");
    ASSERT_TRUE(app.wait_script("!document.querySelector('.confirm-dialog')"));
    EXPECT_TRUE(app.wait_script("document.querySelector('.recorder-screen')"));
    app.click(".signout-btn");
    ASSERT_TRUE(app.wait_script("document.querySelector('.confirm-dialog-confirm')"));
    app.click(".confirm-dialog-confirm");
    EXPECT_TRUE(app.wait_script("document.querySelector('.login-screen')"));
    if (c.uploading) backend.post("/__control/release", json::object());
  }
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

// The sign-in page and the cooling reminder whole inside the window on a
// desktop with a bottom panel, at the size the window opens with and at 200 %,
// where the work area leaves the window some 340 units high: the sign-in page
// shows every part, scrolling to it where the window is too short (and only
// there), and the reminder shows whole at once.
TEST_F(Page, TheSignInPageAndTheReminderShowWhole) {
  const json sign_in_parts = {
      ".brand-logo", "input[name=email]", "input[name=password]", ".login-form button[type=submit]",
      ".divider",    ".btn-google"};
  for (const char* scale : {"1", "2"}) {
    SCOPED_TRACE(std::string("GDK_SCALE=") + scale);
    std::error_code ec;
    fs::remove(box.app_data() / "desktop-session.json", ec);
    WithPanel desktop(screen.display(), 54);
    ASSERT_TRUE(desktop.ready()) << "openbox did not take the panel's strut";
    ::setenv("GDK_SCALE", scale, 1);
    Program app;
    ::unsetenv("GDK_SCALE");
    ASSERT_TRUE(app.wait_script("document.querySelector('.login-form')"));
    ASSERT_TRUE(animations_settled(app));
    keep_screenshot(app, std::string("sign-in-scale-") + scale);
    const std::string window = app.script("return [innerWidth, innerHeight]").dump();
    for (const auto& part : sign_in_parts) {
      app.script(
          "document.querySelector(arguments[0]).scrollIntoView({block: 'nearest'}); return null;",
          json::array({part}));
      EXPECT_EQ(app.script(std::string("const f = () => {") + kOutOfView + "}; return f();",
                           json::array({json::array({part})})),
                json::array())
          << "in a window of " << window;
    }
    if (std::string(scale) == "1") {
      EXPECT_EQ(app.script("return document.querySelector('.login-screen').scrollTop"), 0)
          << "the sign-in page scrolls in a window of " << window;
    }
    sign_in(app, false);
    ASSERT_TRUE(app.wait_script("document.querySelector('.cooling-fan-timer.ready')"));
    ASSERT_TRUE(animations_settled(app));
    keep_screenshot(app, std::string("reminder-scale-") + scale);
    EXPECT_EQ(app.script(std::string("const f = () => {") + kOutOfView + "}; return f();",
                         {{".cooling-fan-modal", ".cooling-fan-icon", ".cooling-fan-dismiss",
                           ".cooling-fan-ok"}}),
              json::array())
        << "in a window of " << window;
  }
}

}  // namespace
}  // namespace quorvel::e2e
