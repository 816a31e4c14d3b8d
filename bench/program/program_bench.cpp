// The whole program against a bare web view showing the same page, both
// launched the same way by WebKitWebDriver on the display of the session this
// runs in (tests/support/with-session):
//   start-up   from asking the driver for a session to the page's load event
//              (performance.timing.loadEventEnd, on the same wall clock);
//   round trip window.__QUORVEL__.invoke("pending_upload_count") timed inside
//              the page, against the same bridge answered at once by the bare
//              view; and invoke through WebDriver against a no-op script;
//   memory     PSS (/proc/<pid>/smaps_rollup) of the process and everything
//              it started (web, network processes, FFmpeg), idle and recording.
// Prints a table for people and "ROW|figure|value|baseline|ratio|note" lines
// for bench/run-all.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_tree.hpp"
#include "shell/webdriver_client.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::testing::WebDriver;
using namespace std::chrono_literals;
using namespace quorvel::bench;

namespace {

// A launch target: the name used in messages and row notes, and the binary path handed to
// WebKitWebDriver and matched against /proc/<pid>/exe.
struct Target {
  std::string name;
  std::string binary;
};

// Uses the system clock, not a steady clock, because its value is compared with
// performance.timing.loadEventEnd, which counts milliseconds since the epoch.
double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes the median of a copy of the values. An even count averages the middle two, so {1,3,4,10}
// gives 3.5. An empty vector gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Kib {
  long pss = 0;
  long uss = 0;  // Private_Clean + Private_Dirty: what no other process shares
};

// Each smaps_rollup line is a key, a value in KiB and a unit. The rest of the line is skipped
// after each key. If the process is gone, both figures stay 0.
Kib memory_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  Kib k;
  while (in >> key) {
    if (key == "Pss:" && in >> value) k.pss = value;
    if ((key == "Private_Clean:" || key == "Private_Dirty:") && in >> value) k.uss += value;
    in.ignore(1 << 20, '\n');
  }
  return k;
}

struct Memory {
  long kib = 0;  // PSS
  long uss_kib = 0;
  std::string parts;  // "name kib, ..."
};

// Sums PSS and private memory over root and everything below it. PSS is also grouped by command
// name for the note, shown in whole MiB rounded down, so a process under 1 MiB shows as 0.
Memory tree_pss(pid_t root) {
  Memory m;
  std::map<std::string, long> by_name;
  for (pid_t p : tree(root)) {
    auto k = memory_kib(p);
    m.kib += k.pss;
    m.uss_kib += k.uss;
    by_name[comm(p)] += k.pss;
  }
  for (auto& [name, k] : by_name) {
    if (!m.parts.empty()) m.parts += ", ";
    m.parts += name + " " + std::to_string(k / 1024) + " MiB";
  }
  return m;
}

// The process WebKitWebDriver started for `binary`, below this one.
pid_t find_launched(const std::string& binary) {
  // The exe link is compared with the canonical path of the binary. The first match in the
  // breadth-first tree order is returned, and -1 means none matched.
  auto want = fs::weakly_canonical(binary);
  for (pid_t p : tree(getpid())) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) == want) return p;
  }
  return -1;
}

struct Run {
  double startup_ms = 0;
  double page_invoke_us = 0;
  long idle_kib = 0;
  long idle_uss_kib = 0;
  std::string idle_parts;
};

// Runs as an async WebDriver script. 50 untimed calls warm the bridge, then n calls are awaited
// one after another. done receives the mean in microseconds per call, or -1 if any call rejects.
const char* kInPageLoop =
    "(async () => {"
    "  const n = arguments[0];"
    "  for (let i = 0; i < 50; i++) await window.__QUORVEL__.invoke('pending_upload_count');"
    "  const t = performance.now();"
    "  for (let i = 0; i < n; i++) await window.__QUORVEL__.invoke('pending_upload_count');"
    "  done((performance.now() - t) * 1000 / n);"
    "})().catch(e => done(-1));";

struct Session {
  WebDriver driver;
  pid_t pid = -1;
  double startup_ms = 0;

  // Start-up runs from just before the session request to the page's loadEventEnd, both in epoch
  // milliseconds. Polling every 10 ms, up to 1500 times, gives the page at least 15 s.
  explicit Session(const Target& t) {
    double t0 = now_ms();
    driver.new_session(t.binary, {"--automation"});
    double load = 0;
    for (int i = 0; i < 1500 && load <= 0; ++i) {
      auto v = driver.script(
          "return document.readyState === 'complete' ? performance.timing.loadEventEnd : 0");
      load = v.is_number() ? v.get<double>() : 0;
      if (load <= 0) std::this_thread::sleep_for(10ms);
    }
    if (load <= 0)
      throw std::runtime_error(t.name + ": the page never finished loading: " +
                               driver.script("return [document.URL, document.readyState]").dump());
    startup_ms = load - t0;
    pid = find_launched(t.binary);
    if (pid <= 0) throw std::runtime_error(t.name + ": launched process not found");
  }
  // Ending the session may throw. The process is still ended afterwards, so a launch does not
  // outlive its Session.
  ~Session() {
    try {
      driver.end_session();
    } catch (...) {
    }
    end_process(pid);
  }
};

// Measures one launch: start-up time, idle memory after a 5 s pause, then the in-page round trip.
// The Session's destructor ends the launch when measure returns or throws.
Run measure(const Target& t, int invokes) {
  Run r;
  Session s(t);
  r.startup_ms = s.startup_ms;
  // Let start-up work (first queries, timers, lazy web process parts) settle.
  std::this_thread::sleep_for(5s);
  auto m = tree_pss(s.pid);
  r.idle_kib = m.kib;
  r.idle_uss_kib = m.uss_kib;
  r.idle_parts = m.parts;
  auto v = s.driver.async_script(kInPageLoop, {invokes});
  // -1 marks a loop that rejected or returned something that is not a number.
  r.page_invoke_us = v.is_number() ? v.get<double>() : -1;
  return r;
}

struct Row {
  std::string figure, value, baseline, ratio, note;
};
// Filled by row and by recording in the order figures are measured. main prints the rows only
// after every measurement has finished without throwing.
std::vector<Row> rows;

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// The ratio is value divided by baseline. For example, 12.0 against 8.0 gives 1.50. A baseline of
// zero or less gives "n/a".
void row(std::string figure, double value, double baseline, const char* unit_fmt,
         std::string note) {
  rows.push_back({std::move(figure), fmt(unit_fmt, value), fmt(unit_fmt, baseline),
                  baseline > 0 ? fmt("%.2f", value / baseline) : "n/a", std::move(note)});
}

// Recording: the program's processes while it records, against the bare
// view's idle processes plus FFmpeg started alone with the program's own
// arguments (output moved to a scratch folder).
void recording(const Target& program, long bare_idle_kib) {
  Session s(program);
  std::this_thread::sleep_for(3s);
  auto started = s.driver.invoke("start_native_recording", {{"allowIdleRecording", true}});
  // A recording that could not start becomes a "not measured" row, and no exception is thrown.
  if (!started.contains("ok")) {
    rows.push_back({"memory while recording, PSS (MiB)", "not measured", "", "",
                    "the program could not start a recording: start_native_recording answered " +
                        started.dump()});
    return;
  }
  std::this_thread::sleep_for(10s);
  auto m = tree_pss(s.pid);
  std::vector<std::string> args;
  // FFmpeg's arguments are taken from a process in the tree whose command name contains "ffmpeg".
  // If several match, the last one found is used.
  for (pid_t p : tree(s.pid))
    if (comm(p).find("ffmpeg") != std::string::npos) args = cmdline(p);
  // The recording is stopped before FFmpeg is started alone, so the two never run at the same
  // time.
  s.driver.invoke("stop_native_recording", json::object());
  if (args.empty()) {
    rows.push_back({"memory while recording, PSS (MiB)", fmt("%.1f", m.kib / 1024.0), "", "",
                    "no FFmpeg process found while recording: " + m.parts});
    return;
  }
  char tmpl[] = "/tmp/quorvel-bench-ffmpeg-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The last argument is treated as the output file. It keeps its file name but is moved into the
  // scratch folder.
  args.back() = dir + "/" + fs::path(args.back()).filename().string();
  pid_t ff = fork();
  if (ff == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // In the child only, stdin and stderr go to /dev/null. If execv fails, _exit(127) ends the
    // child without running the parent's cleanup.
    freopen("/dev/null", "r", stdin);
    freopen("/dev/null", "w", stderr);
    execv("/usr/bin/ffmpeg", argv.data());
    _exit(127);
  }
  std::this_thread::sleep_for(10s);
  // Read after the same 10 s the program recorded for. SIGINT asks FFmpeg to stop, and waitpid
  // reaps it before its folder is removed.
  long alone = memory_kib(ff).pss;
  kill(ff, SIGINT);
  waitpid(ff, nullptr, 0);
  fs::remove_all(dir);
  row("memory while recording, PSS (MiB)", m.kib / 1024.0, (bare_idle_kib + alone) / 1024.0, "%.1f",
      "baseline: bare web view idle + FFmpeg alone with the same arguments (" +
          fmt("%.1f", alone / 1024.0) + " MiB); program: " + m.parts);
}

}  // namespace

int main(int argc, char** argv) {
  const int launches = argc > 1 ? std::stoi(argv[1]) : 5;
  const int invokes = argc > 2 ? std::stoi(argv[2]) : 2000;
  // A port of its own, so that another instance elsewhere on the machine does
  // not take the launch over.
  {
    // Binding port 0 on loopback lets the kernel choose a free port, which getsockname reads back.
    // The socket is closed before the launched program can use that port.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    setenv("QUORVEL_SINGLE_INSTANCE_PORT", std::to_string(ntohs(addr.sin_port)).c_str(), 1);
  }
  Target program{"quorvel", QUORVEL_PROGRAM};
  Target bare{"bare web view", BARE_WEBVIEW};

  try {
    std::vector<Run> ours, base;
    for (int i = 0; i < launches; ++i) {
      // Alternate so neither side always meets the warmer caches.
      if (i % 2 == 0) {
        ours.push_back(measure(program, invokes));
        base.push_back(measure(bare, invokes));
      } else {
        base.push_back(measure(bare, invokes));
        ours.push_back(measure(program, invokes));
      }
      std::fprintf(
          stderr,
          "launch %d: start-up %.0f / %.0f ms, invoke %.1f / %.1f us, PSS %ld / %ld KiB, private %ld / %ld KiB\n",
          i + 1, ours.back().startup_ms, base.back().startup_ms, ours.back().page_invoke_us,
          base.back().page_invoke_us, ours.back().idle_kib, base.back().idle_kib,
          ours.back().idle_uss_kib, base.back().idle_uss_kib);
    }
    // Takes a pointer to a Run member, so one helper gives the median of any numeric field.
    auto pick = [](const std::vector<Run>& v, auto field) {
      std::vector<double> out;
      for (auto& r : v) out.push_back(double(r.*field));
      return median(out);
    };
    std::string n = std::to_string(launches);
    row("start-up to the page's load event (ms)", pick(ours, &Run::startup_ms),
        pick(base, &Run::startup_ms), "%.0f",
        "median of " + n + " launches by WebKitWebDriver, first one with an empty profile");
    row("command round trip in the page (us)", pick(ours, &Run::page_invoke_us),
        pick(base, &Run::page_invoke_us), "%.1f",
        "invoke('pending_upload_count'), " + std::to_string(invokes) +
            " in a row; baseline: same bridge answered at once by the bare view");

    {
      // A separate launch measures calls made from outside the page. Ten untimed calls come first,
      // then 200 pairs, each pairing a timed invoke with a timed no-op async script, so the
      // driver's own cost is the baseline.
      Session s(program);
      std::this_thread::sleep_for(3s);
      std::vector<double> via_invoke, noop;
      for (int i = 0; i < 10; ++i) s.driver.invoke("pending_upload_count");
      for (int i = 0; i < 200; ++i) {
        double t = now_ms();
        s.driver.invoke("pending_upload_count");
        via_invoke.push_back(now_ms() - t);
        t = now_ms();
        s.driver.async_script("done(null);");
        noop.push_back(now_ms() - t);
      }
      row("command round trip through WebDriver (ms)", median(via_invoke), median(noop), "%.2f",
          "median of 200; baseline: a no-op async script in the same page");
    }

    // The figures are medians over all launches, but the per-process notes come from the last
    // launch only.
    auto idle_ours = pick(ours, &Run::idle_kib), idle_base = pick(base, &Run::idle_kib);
    row("memory idle, all processes, PSS (MiB)", idle_ours / 1024.0, idle_base / 1024.0, "%.1f",
        "5 s after load, median of " + n + "; program: " + ours.back().idle_parts +
            "; bare: " + base.back().idle_parts);
    row("memory idle, all processes, private (MiB)", pick(ours, &Run::idle_uss_kib) / 1024.0,
        pick(base, &Run::idle_uss_kib) / 1024.0, "%.1f",
        "Private_Clean + Private_Dirty of the same processes: unlike PSS, not moved by other "
        "WebKit processes on the machine sharing the same libraries");
    // The bare view's median idle PSS becomes part of the recording baseline.
    recording(program, long(idle_base));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "program benchmark failed: %s\n", e.what());
    return 1;
  }

  // Reached only if no measurement threw. A failure returns 1 with nothing printed to stdout.
  std::printf("%-44s %12s %12s %7s\n", "figure", "value", "baseline", "ratio");
  for (auto& r : rows)
    std::printf("%-44s %12s %12s %7s\n", r.figure.c_str(), r.value.c_str(), r.baseline.c_str(),
                r.ratio.c_str());
  for (auto& r : rows)
    std::printf("ROW|%s|%s|%s|%s|%s\n", r.figure.c_str(), r.value.c_str(), r.baseline.c_str(),
                r.ratio.c_str(), r.note.c_str());
  return 0;
}
