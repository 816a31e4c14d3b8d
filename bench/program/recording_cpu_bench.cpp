// CPU of every process of the program (quorvel, the WebKit web and network
// processes, FFmpeg's keeper) as a worker meets it: signed in as the
// development back end's seeded worker, the recorder screen shown or the
// window hidden to the tray, idle and recording. Recording figures are set
// against the CPU of the recording's own FFmpeg over the same interval; idle
// figures against a bare web view showing the program's page.
//
//   tests/e2e/private-net tests/support/with-session bench_recording_cpu [record-s] [idle-s] [shown-only]
//
// Recording is measured with the recorder screen shown (paints counted), with the
// window fully covered by another, minimised (under a window manager started for
// that step alone) and closed to the tray; "shown-only" measures the first alone
// (a run at another screen size).
// The page names its back end at 127.0.0.1:3000, which inside private-net
// belongs to this run alone. Prints "ROW|figure|value|baseline|ratio|note"
// lines for bench/run-all.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process_tree.hpp"
#include "shell/webdriver_client.hpp"
#include "support/desktop_probe.hpp"
#include "support/dev_backend.hpp"

// Last: Xlib's macros would otherwise rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::testing::WebDriver;
using namespace quorvel::bench;
using namespace std::chrono_literals;

namespace {

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

void row(const std::string& figure, double value, double baseline, const char* f,
         const std::string& note) {
  std::printf("ROW|%s|%s|%s|%s|%s\n", figure.c_str(), fmt(f, value).c_str(),
              fmt(f, baseline).c_str(),
              baseline > 0 ? fmt("%.3f", value / baseline).c_str() : "n/a", note.c_str());
  std::fflush(stdout);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

pid_t launched_below(pid_t root, const std::string& binary) {
  auto want = fs::weakly_canonical(binary);
  for (pid_t p : tree(root)) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) == want) return p;
  }
  return -1;
}

// CPU seconds of each process below `root` over `seconds`, named by role.
struct Usage {
  double seconds = 0;
  std::map<std::string, double> by_role;  // CPU seconds in the interval
  double own() const {
    double sum = 0;
    for (auto& [role, s] : by_role)
      if (role != "ffmpeg") sum += s;
    return sum;
  }
  double of(const std::string& role) const {
    auto it = by_role.find(role);
    return it == by_role.end() ? 0 : it->second;
  }
  double per_minute(double cpu) const { return cpu * 60.0 / seconds; }
  std::string parts() const {
    std::string out;
    for (auto& [role, s] : by_role) {
      if (!out.empty()) out += ", ";
      out += role + " " + fmt("%.3f", per_minute(s)) + " s";
    }
    return out;
  }
};

std::string role_of(pid_t pid, const std::map<pid_t, std::string>& comms) {
  const std::string& c = comms.at(pid);
  if (c == "ffmpeg") return "ffmpeg";
  // FFmpeg's keeper is the program's own fork, FFmpeg's parent.
  for (auto [child, parent] : parents())
    if (parent == pid && comms.count(child) && comms.at(child) == "ffmpeg") return "keeper";
  return c;
}

// Paints that reach the program's windows on the X server: after each report
// the damage is taken away, so the next paint is reported anew. Drawing to a
// covered or unmapped window damages nothing, so this counts only what is seen.
class PaintCounter {
 public:
  PaintCounter() : x_(XOpenDisplay(nullptr)) {
    int error_base = 0;
    if (!x_ || !XDamageQueryExtension(x_, &event_base_, &error_base))
      throw std::runtime_error("no X damage extension");
  }
  PaintCounter(const PaintCounter&) = delete;
  PaintCounter& operator=(const PaintCounter&) = delete;
  ~PaintCounter() {
    for (auto d : damages_) XDamageDestroy(x_, d);
    XCloseDisplay(x_);
  }
  void watch(Window w) { damages_.push_back(XDamageCreate(x_, w, XDamageReportNonEmpty)); }
  // Counts until `until`; the paints before the call are not counted.
  long count_until(std::chrono::steady_clock::time_point until) {
    for (auto d : damages_) XDamageSubtract(x_, d, 0, 0);
    XSync(x_, True);
    long paints = 0;
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      pollfd p{ConnectionNumber(x_), POLLIN, 0};
      ::poll(&p, 1,
             int(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1);
      while (XPending(x_)) {
        XEvent e;
        XNextEvent(x_, &e);
        if (e.type != event_base_ + XDamageNotify) continue;
        XDamageSubtract(x_, reinterpret_cast<XDamageNotifyEvent*>(&e)->damage, 0, 0);
        ++paints;
      }
      XFlush(x_);
    }
    return paints;
  }

 private:
  Display* x_;
  int event_base_ = 0;
  std::vector<Damage> damages_;
};

// A window manager for the minimised step: without one nothing minimises.
class WindowManager {
 public:
  explicit WindowManager(Display* x) : x_(x) {
    const char* argv[] = {"openbox", "--sm-disable", nullptr};
    if (::posix_spawnp(&pid_, "openbox", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("openbox could not be started");
    Atom check = XInternAtom(x_, "_NET_SUPPORTING_WM_CHECK", False);
    if (!eventually(
            [&] {
              Atom type;
              int format;
              unsigned long items = 0, after;
              unsigned char* data = nullptr;
              XGetWindowProperty(x_, DefaultRootWindow(x_), check, 0, 1, False, AnyPropertyType,
                                 &type, &format, &items, &after, &data);
              if (data) XFree(data);
              return items > 0;
            },
            20s))
      throw std::runtime_error("openbox did not take the display");
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  // Its windows go back to the root as they were.
  ~WindowManager() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // What a window's own minimise request sends.
  void minimise(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(x_, "WM_CHANGE_STATE", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = IconicState;
    XSendEvent(x_, DefaultRootWindow(x_), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &ev);
    XSync(x_, False);
  }
  void restore(Window w) {
    XMapRaised(x_, w);
    XSync(x_, False);
  }
  // Framed and shown: a window the manager has taken over, as it does with
  // those already shown when it starts.
  bool managed(Window w) {
    Window root, parent, *kids = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x_, w, &root, &parent, &kids, &count)) return false;
    if (kids) XFree(kids);
    XWindowAttributes attrs;
    return parent != root && XGetWindowAttributes(x_, w, &attrs) && attrs.map_state == IsViewable;
  }
  bool iconic(Window w) {
    Atom state = XInternAtom(x_, "WM_STATE", False), type;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(x_, w, state, 0, 1, False, state, &type, &format, &items, &after, &data);
    const bool yes = items == 1 && *reinterpret_cast<unsigned long*>(data) == IconicState;
    if (data) XFree(data);
    return yes;
  }

 private:
  Display* x_;
  pid_t pid_ = -1;
};

Usage measure(pid_t root, int seconds, PaintCounter* paints = nullptr, long* painted = nullptr) {
  std::map<pid_t, std::string> comms;
  std::map<pid_t, double> before;
  for (pid_t p : tree(root)) {
    comms[p] = comm(p);
    before[p] = cpu_seconds(p);
  }
  std::map<pid_t, std::string> roles;
  for (auto& [p, c] : comms) roles[p] = role_of(p, comms);
  // The program itself, whatever its file is called (a copy set beside it).
  roles[root] = "quorvel";
  const auto t0 = std::chrono::steady_clock::now();
  if (paints)
    *painted = paints->count_until(t0 + std::chrono::seconds(seconds));
  else
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Usage u;
  for (auto& [p, cpu0] : before)
    if (parents().count(p)) u.by_role[roles[p]] += cpu_seconds(p) - cpu0;
  u.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return u;
}

class Launch {
 public:
  explicit Launch(const std::string& binary) : binary_(binary) {
    driver.new_session(binary, {"--automation"});
    pid = launched_below(getpid(), binary);
    if (pid <= 0) throw std::runtime_error(binary + ": launched process not found");
    if (!wait("document.readyState === 'complete' && !!window.__QUORVEL__", 30s))
      throw std::runtime_error(binary + ": the page never loaded");
  }
  ~Launch() {
    try {
      driver.end_session();
    } catch (...) {
    }
    end_process(pid);
  }
  bool wait(const std::string& condition, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          try {
            return driver.script("return !!(" + condition + ");") == true;
          } catch (const std::exception&) {
            return false;
          }
        },
        limit);
  }
  void run(const std::string& js) { driver.script(js + "; return null;"); }
  void type(const std::string& css, const std::string& text) {
    auto found = driver.command("POST", "/element", {{"using", "css selector"}, {"value", css}});
    driver.command("POST", "/element/" + found.begin().value().get<std::string>() + "/value",
                   {{"text", text}});
  }
  // The window manager's close button on every shown window; the program
  // hides itself to the tray.
  void close_windows(Display* x) {
    for (auto w : quorvel::testing::mapped_windows_of(x, pid))
      quorvel::testing::request_window_close(x, w);
    if (!eventually([&] { return quorvel::testing::mapped_windows_of(x, pid).empty(); }, 20s))
      throw std::runtime_error("the window did not hide");
  }

  WebDriver driver;
  pid_t pid = -1;

 private:
  std::string binary_;
};

}  // namespace

int main(int argc, char** argv) {
  const int record_s = argc > 1 ? std::stoi(argv[1]) : 60;
  const int idle_s = argc > 2 ? std::stoi(argv[2]) : 60;
  const bool shown_only = argc > 3 && std::string(argv[3]) == "shown-only";
  // As a worker's machine runs it: WebKit picks its own compositing.
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  ::setenv("QUORVEL_SINGLE_INSTANCE_PORT",
           std::to_string(quorvel::testing::free_loopback_port()).c_str(), 1);
  if (!std::getenv("QUORVEL_FFMPEG")) ::setenv("QUORVEL_FFMPEG", "/usr/bin/ffmpeg", 1);
  Display* x = XOpenDisplay(nullptr);
  if (!x) {
    std::fprintf(stderr, "needs a display: run under tests/support/with-session\n");
    return 1;
  }
  const std::string screen = std::to_string(DisplayWidth(x, DefaultScreen(x))) + "x" +
                             std::to_string(DisplayHeight(x, DefaultScreen(x)));
  const std::string settle_note = "after 5 s to settle";
  try {
    double bare_idle = 0;
    if (!shown_only) {
      Launch bare(BARE_WEBVIEW);
      std::this_thread::sleep_for(5s);
      auto u = measure(bare.pid, idle_s);
      bare_idle = u.own() / u.seconds * 100.0;
      std::fprintf(stderr, "bare web view idle: %.3f %% (%s)\n", bare_idle, u.parts().c_str());
    }

    quorvel::testing::DevBackend backend(3000);
    // Another build of the program to set beside this one (a before and after).
    const char* other = std::getenv("QUORVEL_BENCH_PROGRAM");
    Launch app(other && *other ? other : QUORVEL_PROGRAM);
    if (!app.wait("document.querySelector('input[name=email]')", 60s))
      throw std::runtime_error("no sign-in form");
    // The worker has read the laptop cooling reminder before.
    app.run("localStorage.setItem('quorvel:cooling-fan-dismissed', '1')");
    app.type("input[name=email]", "worker@example.com");
    app.type("input[name=password]", "worker-password");
    app.run("document.querySelector('.login-form button[type=submit]').click()");
    if (!app.wait(
            "(() => { const b = document.querySelector('.record-btn.start'); return b && !b.disabled; })()",
            60s))
      throw std::runtime_error("the recorder screen did not become ready");

    if (!shown_only) {
      std::this_thread::sleep_for(5s);
      auto idle_shown = measure(app.pid, idle_s);
      std::fprintf(stderr, "idle shown: %s\n", idle_shown.parts().c_str());
      row("idle CPU, recorder screen shown, all processes (% of a core)",
          idle_shown.own() / idle_shown.seconds * 100.0, bare_idle, "%.3f",
          "signed in, not recording, " + std::to_string(idle_s) + " s " + settle_note +
              "; baseline: the bare web view showing the page; " + idle_shown.parts() +
              " a minute");

      app.close_windows(x);
      std::this_thread::sleep_for(5s);
      auto idle_hidden = measure(app.pid, idle_s);
      std::fprintf(stderr, "idle hidden: %s\n", idle_hidden.parts().c_str());
      row("idle CPU, hidden to the tray, all processes (% of a core)",
          idle_hidden.own() / idle_hidden.seconds * 100.0, bare_idle, "%.3f",
          "as above with the window closed to the tray; " + idle_hidden.parts() + " a minute");
    }

    // Start as the page's button does; the start shows the window again.
    app.run("document.querySelector('.record-btn.start').click()");
    if (!app.wait("document.querySelector('.record-btn.stop')", 60s))
      throw std::runtime_error("recording did not start: " +
                               app.driver.script("return document.body.innerText").dump());
    if (!eventually([&] { return !quorvel::testing::mapped_windows_of(x, app.pid).empty(); }, 20s))
      throw std::runtime_error("the start did not show the window");
    const auto windows = quorvel::testing::mapped_windows_of(x, app.pid);
    const std::string how = screen + " at 5 fps, " + std::to_string(record_s) + " s " +
                            settle_note +
                            "; baseline: the recording's own FFmpeg over the same interval";
    auto recording_row = [&](const std::string& state, const Usage& u, const std::string& note) {
      std::fprintf(stderr, "recording %s: %s\n", state.c_str(), u.parts().c_str());
      row("recording CPU per minute, all processes but FFmpeg, " + state + ", " + screen + " (s)",
          u.per_minute(u.own()), u.per_minute(u.of("ffmpeg")), "%.3f",
          how + "; " + note + (note.empty() ? "" : "; ") + u.parts());
    };
    auto paint_note = [&](long painted, const Usage& u) {
      return fmt("%.1f paints a second reach the screen", double(painted) / u.seconds);
    };
    {
      PaintCounter counter;
      for (auto w : windows) counter.watch(w);
      std::this_thread::sleep_for(5s);
      long painted = 0;
      auto shown = measure(app.pid, record_s, &counter, &painted);
      recording_row("screen shown", shown, paint_note(painted, shown));
    }
    if (!shown_only) {
      {
        // Another program's window over the whole screen, no compositing manager.
        quorvel::testing::CoverWindow cover;
        if (!cover.ok()) throw std::runtime_error("no cover window");
        std::this_thread::sleep_for(5s);
        auto covered = measure(app.pid, record_s);
        recording_row("window covered", covered,
                      "another window over the whole screen, no compositing manager");
      }
      {
        WindowManager wm(x);
        auto all = [&](auto is) {
          for (auto w : windows)
            if (!(wm.*is)(w)) return false;
          return true;
        };
        if (!eventually([&] { return all(&WindowManager::managed); }, 20s))
          throw std::runtime_error("the window manager did not take the window");
        for (auto w : windows) wm.minimise(w);
        if (!eventually([&] { return all(&WindowManager::iconic); }, 20s))
          throw std::runtime_error("the window did not minimise");
        std::this_thread::sleep_for(5s);
        auto minimised = measure(app.pid, record_s);
        recording_row("window minimised", minimised, "under openbox, started for this step");
        for (auto w : windows) wm.restore(w);
      }
      if (!eventually([&] { return !quorvel::testing::mapped_windows_of(x, app.pid).empty(); },
                      20s))
        throw std::runtime_error("the window did not come back after the window manager");

      app.close_windows(x);
      std::this_thread::sleep_for(5s);
      auto hidden = measure(app.pid, record_s);
      recording_row("hidden", hidden, "window closed to the tray");
      row("recording CPU per minute, quorvel alone, hidden (s)",
          hidden.per_minute(hidden.of("quorvel")), hidden.per_minute(hidden.of("ffmpeg")), "%.3f",
          "the same interval, the quorvel process only");
    }

    app.run("document.querySelector('.record-btn.stop').click()");
    app.wait("document.querySelector('.record-btn.start')", 30s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "recording CPU benchmark failed: %s\n", e.what());
    XCloseDisplay(x);
    return 1;
  }
  XCloseDisplay(x);
  return 0;
}
