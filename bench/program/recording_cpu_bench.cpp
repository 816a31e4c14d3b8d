// CPU of every process of the program (quorvel, the WebKit web and network
// processes, FFmpeg's keeper) as a worker meets it: signed in as the
// development back end's seeded worker, the recorder screen shown or the
// window hidden to the tray, idle and recording. Recording figures are set
// against the CPU of the recording's own FFmpeg over the same interval; idle
// figures against a bare web view showing the program's page.
//
//   tests/e2e/private-net tests/support/with-session bench_recording_cpu [record-s] [idle-s]
//
// The page names its back end at 127.0.0.1:3000, which inside private-net
// belongs to this run alone. Prints "ROW|figure|value|baseline|ratio|note"
// lines for bench/run-all.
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

Usage measure(pid_t root, int seconds) {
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
  const std::string settle_note = "after 5 s to settle";
  try {
    double bare_idle = 0;
    {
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

    std::this_thread::sleep_for(5s);
    auto idle_shown = measure(app.pid, idle_s);
    std::fprintf(stderr, "idle shown: %s\n", idle_shown.parts().c_str());
    row("idle CPU, recorder screen shown, all processes (% of a core)",
        idle_shown.own() / idle_shown.seconds * 100.0, bare_idle, "%.3f",
        "signed in, not recording, " + std::to_string(idle_s) + " s " + settle_note +
            "; baseline: the bare web view showing the page; " + idle_shown.parts() + " a minute");

    app.close_windows(x);
    std::this_thread::sleep_for(5s);
    auto idle_hidden = measure(app.pid, idle_s);
    std::fprintf(stderr, "idle hidden: %s\n", idle_hidden.parts().c_str());
    row("idle CPU, hidden to the tray, all processes (% of a core)",
        idle_hidden.own() / idle_hidden.seconds * 100.0, bare_idle, "%.3f",
        "as above with the window closed to the tray; " + idle_hidden.parts() + " a minute");

    // Start as the page's button does; the start shows the window again.
    app.run("document.querySelector('.record-btn.start').click()");
    if (!app.wait("document.querySelector('.record-btn.stop')", 60s))
      throw std::runtime_error("recording did not start: " +
                               app.driver.script("return document.body.innerText").dump());
    if (!eventually([&] { return !quorvel::testing::mapped_windows_of(x, app.pid).empty(); }, 20s))
      throw std::runtime_error("the start did not show the window");
    std::this_thread::sleep_for(5s);
    auto shown = measure(app.pid, record_s);
    std::fprintf(stderr, "recording shown: %s\n", shown.parts().c_str());
    const std::string how = "1280x720 at 5 fps, " + std::to_string(record_s) + " s " + settle_note +
                            "; baseline: the recording's own FFmpeg over the same interval";
    row("recording CPU per minute, all processes, screen shown (s)", shown.per_minute(shown.own()),
        shown.per_minute(shown.of("ffmpeg")), "%.3f", how + "; " + shown.parts());

    app.close_windows(x);
    std::this_thread::sleep_for(5s);
    auto hidden = measure(app.pid, record_s);
    std::fprintf(stderr, "recording hidden: %s\n", hidden.parts().c_str());
    row("recording CPU per minute, all processes, hidden (s)", hidden.per_minute(hidden.own()),
        hidden.per_minute(hidden.of("ffmpeg")), "%.3f",
        how + "; window closed to the tray; " + hidden.parts());
    row("recording CPU per minute, quorvel alone, hidden (s)",
        hidden.per_minute(hidden.of("quorvel")), hidden.per_minute(hidden.of("ffmpeg")), "%.3f",
        "the same interval, the quorvel process only");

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
