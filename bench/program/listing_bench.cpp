// The uploads panel as a worker meets it, with a long queue: from the click
// on "Uploads" to the first frame painted with the rows in it, through the
// whole program (the listing command, its answer through the shell's bridge,
// the page parsing it and rendering the panel), against a raw parse of the
// same job files (read and parsed by the program's own reader, nothing else)
// in the same run.
//
//   tests/e2e/private-net tests/support/with-session bench_listing [opens] [jobs...]
//
// Each size gets a data folder of its own, filled before the program starts;
// the program signs in as the development back end's seeded worker (the page
// names it at 127.0.0.1:3000, inside private-net this run's alone). Nine in
// ten jobs wait for a manual start and one in ten failed for good, so the
// worker uploads none of them. Prints a table and
// "ROW|figure|value|baseline|ratio|note" lines for bench/run-all.
#include <dirent.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "json/text_file.hpp"
#include "upload/upload_job.hpp"
// After the program's headers: Xlib's macros (through desktop_probe.hpp)
// would otherwise rename what they declare.
#include "process_tree.hpp"
#include "shell/webdriver_client.hpp"
#include "support/desktop_probe.hpp"
#include "support/dev_backend.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using quorvel::testing::WebDriver;
using namespace quorvel;
using namespace quorvel::bench;
using namespace std::chrono_literals;

namespace {

constexpr const char* kIdentifier = "com.venno.quorvel-desktop";

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double wall_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = 50ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// VmHWM (peak resident set) of a process, in KiB.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmHWM:" && in >> value) return value;
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

struct Queue {
  fs::path data_home;  // XDG_DATA_HOME of the launch
  fs::path pending;
  int ready = 0;
  ~Queue() {
    std::error_code ec;
    if (!data_home.empty()) fs::remove_all(data_home, ec);
  }
};

void fill(Queue& q, int jobs) {
  std::string pattern = (fs::temp_directory_path() / "quorvel-bench-listing-XXXXXX").string();
  q.data_home = ::mkdtemp(pattern.data());
  q.pending = q.data_home / kIdentifier / "pending";
  fs::create_directories(q.pending);
  for (int i = 0; i < jobs; ++i) {
    const int hour = 8 + i % 10;
    char day[16], from[8], to[8];
    std::snprintf(day, sizeof day, "2024-%02d-%02d", 1 + (i / 280) % 12, 1 + (i / 10) % 28);
    std::snprintf(from, sizeof from, "%02d:00", hour);
    std::snprintf(to, sizeof to, "%02d:00", hour + 1);
    auto job =
        upload::new_upload_job({.id = upload::new_job_id(),
                                .label = std::string(day) + " · " + from + "–" + to + " · 3600s",
                                .fileSizeBytes = 123456789,
                                .durationSeconds = 3600,
                                .startedAt = std::string(day) + "T" + from + ":00",
                                .endedAt = std::string(day) + "T" + to + ":00",
                                .shiftId = "shift-42"});
    auto folder = q.pending / job.id;
    job.localPath = (folder / "recording.mp4").string();
    job.createdAt = std::to_string(1714640400000LL + i);
    if (i % 10 == 9) {
      job.status = upload::UploadStatus::Failed;
      job.attempts = 5;
      job.lastError = "Drive upload failed (500 Internal Server Error)";
    } else {
      job.status = upload::UploadStatus::Ready;
      ++q.ready;
    }
    fs::create_directories(folder);
    std::ofstream(folder / "job.json", std::ios::binary) << upload::upload_job_to_pretty_json(job);
  }
}

struct Parse {
  double wall = 0, cpu = 0;
};

// The baseline: every job file read and parsed by the program's own reader.
Parse raw_parse(const Queue& q, int expect) {
  Parse p;
  const double w0 = wall_s(), c0 = thread_cpu_s();
  int parsed = 0;
  DIR* d = ::opendir(q.pending.c_str());
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto text = json::read_file(q.pending / e->d_name / "job.json");
    if (text && upload::upload_job_from_json(*text).ok()) ++parsed;
  }
  ::closedir(d);
  p.wall = wall_s() - w0;
  p.cpu = thread_cpu_s() - c0;
  if (parsed != expect) throw std::runtime_error("raw parse read " + std::to_string(parsed));
  return p;
}

double tree_cpu(pid_t root) {
  double sum = 0;
  for (pid_t p : tree(root)) sum += cpu_seconds(p);
  return sum;
}

std::map<std::string, double> cpu_by_name(pid_t root) {
  std::map<std::string, double> by;
  for (pid_t p : tree(root)) by[p == root ? "quorvel" : comm(p)] += cpu_seconds(p);
  return by;
}

std::string cpu_parts(const std::map<std::string, double>& before,
                      const std::map<std::string, double>& after) {
  std::string out;
  for (auto& [name, s] : after) {
    auto it = before.find(name);
    if (!out.empty()) out += ", ";
    out += name + " " + fmt("%.2f", s - (it == before.end() ? 0 : it->second)) + " s";
  }
  return out;
}

class Launch {
 public:
  explicit Launch(const std::string& binary) {
    driver.new_session(binary, {"--automation"});
    auto want = fs::weakly_canonical(binary);
    for (pid_t p : tree(getpid())) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) == want) pid = p;
    }
    if (pid <= 0) throw std::runtime_error(binary + ": launched process not found");
    driver.command("POST", "/timeouts", {{"script", 600000}});
    if (!wait("document.readyState === 'complete' && !!window.__QUORVEL__", 60s))
      throw std::runtime_error(binary + ": the page never loaded");
  }
  ~Launch() {
    try {
      driver.end_session();
    } catch (...) {
    }
    end_process(pid);
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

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
  // Until the program's processes have used under 2 % of a core for a second.
  void settle(std::chrono::seconds limit) {
    double before = tree_cpu(pid);
    eventually(
        [&] {
          double now = tree_cpu(pid);
          bool quiet = now - before < 0.02;
          before = now;
          return quiet;
        },
        limit, 1000ms);
  }

  WebDriver driver;
  pid_t pid = -1;
};

// Clicks "Uploads" and answers, on the page's clock, when the first frame
// with the rows and the ready count in it has been painted: the second
// animation frame after the rows are in the document.
const char* kOpenPanel = R"JS(
  const want = arguments[0];
  window.__benchOpen = { done: 0 };
  const t0 = performance.now();
  document.querySelector('.uploads-nav-btn').click();
  const shown = () => {
    // An empty queue: what opening the panel costs whatever the queue holds.
    if (want === '') return !!document.querySelector('.uploads-empty-title');
    const all = document.querySelector('.upload-all-btn');
    return document.querySelector('.upload-list .upload-row') && all && all.textContent === want;
  };
  const look = () => {
    if (shown()) requestAnimationFrame(() => { window.__benchOpen.done = performance.now() - t0; });
    else requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
  return null;
)JS";

// The listing command alone through the bridge, answered and parsed in the page.
const char* kInvokeList = R"JS(
  const t0 = performance.now();
  window.__QUORVEL__.invoke('list_upload_jobs').then(
    list => done({ ms: performance.now() - t0, jobs: list.length }),
    e => done({ err: String(e) }));
)JS";

struct Open {
  double page_s = 0, cpu_s = 0, rows = 0;
  std::string parts;
  Parse parse;
};

struct Size {
  int jobs = 0;
  std::vector<Open> opens;
  std::vector<double> bridge_s;
  long peak_web_kib = 0, peak_program_kib = 0, before_web_kib = 0, before_program_kib = 0;
};

void row(const std::string& figure, double value, double baseline, const char* f,
         const std::string& note) {
  std::printf("ROW|%s|%s|%s|%s|%s\n", figure.c_str(), fmt(f, value).c_str(),
              fmt(f, baseline).c_str(),
              baseline > 0 ? fmt("%.2f", value / baseline).c_str() : "n/a", note.c_str());
  std::fflush(stdout);
}

Size measure(const std::string& binary, int jobs, int opens) {
  Size s;
  s.jobs = jobs;
  Queue q;
  fill(q, jobs);
  ::setenv("XDG_DATA_HOME", q.data_home.c_str(), 1);
  raw_parse(q, jobs);  // the files in the page cache for both sides

  Launch app(binary);
  if (!app.wait("document.querySelector('input[name=email]')", 60s))
    throw std::runtime_error("no sign-in form");
  app.run("localStorage.setItem('quorvel:cooling-fan-dismissed', '1')");
  app.type("input[name=email]", "worker@example.com");
  app.type("input[name=password]", "worker-password");
  app.run("document.querySelector('.login-form button[type=submit]').click()");
  if (!app.wait("document.querySelector('.uploads-nav-btn')", 120s))
    throw std::runtime_error("the recorder screen did not come");
  // The worker's first pass and the badge's count read the whole queue too.
  app.settle(300s);

  std::string web_pid_name = "WebKitWebProces";
  auto peaks = [&](long& web, long& program) {
    web = program = 0;
    for (pid_t p : tree(app.pid)) {
      if (p == app.pid)
        program = std::max(program, peak_kib(p));
      else if (comm(p) == web_pid_name)
        web = std::max(web, peak_kib(p));
    }
  };
  peaks(s.before_web_kib, s.before_program_kib);
  const std::string want = jobs == 0 ? "" : "Upload all (" + std::to_string(q.ready) + ")";
  for (int i = 0; i < opens; ++i) {
    Open o;
    o.parse = raw_parse(q, jobs);
    const double c0 = tree_cpu(app.pid);
    const auto by0 = cpu_by_name(app.pid);
    app.driver.script(kOpenPanel, {want});
    double done = 0;
    if (!eventually(
            [&] {
              // A page busy for longer than a request waits is asked again.
              try {
                auto v = app.driver.script("return window.__benchOpen.done");
                done = v.is_number() ? v.get<double>() : 0;
              } catch (const std::exception&) {
              }
              return done > 0;
            },
            600s))
      throw std::runtime_error("the panel never showed its rows");
    o.cpu_s = tree_cpu(app.pid) - c0;
    o.parts = cpu_parts(by0, cpu_by_name(app.pid));
    o.page_s = done / 1000.0;
    o.rows =
        app.driver.script("return document.querySelectorAll('.upload-row').length").get<double>();
    std::fprintf(stderr,
                 "%d jobs, open %d: shown in %.3f s, CPU %.3f s, %.0f rows in the document; raw "
                 "parse %.3f s, CPU %.3f s; %s\n",
                 jobs, i + 1, o.page_s, o.cpu_s, o.rows, o.parse.wall, o.parse.cpu,
                 o.parts.c_str());
    s.opens.push_back(o);
    app.run("document.querySelector('.uploads-close-btn').click()");
    if (!app.wait("!document.querySelector('.uploads-overlay')", 120s))
      throw std::runtime_error("the panel did not close");
    app.settle(120s);
  }
  peaks(s.peak_web_kib, s.peak_program_kib);
  for (int i = 0; i < opens; ++i) {
    auto v = app.driver.async_script(kInvokeList);
    if (!v.contains("ms")) throw std::runtime_error("list_upload_jobs: " + v.dump());
    s.bridge_s.push_back(v["ms"].get<double>() / 1000.0);
    app.settle(60s);
  }
  ::unsetenv("XDG_DATA_HOME");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int opens = argc > 1 ? std::stoi(argv[1]) : 3;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 50000};
  ::setenv("QUORVEL_SINGLE_INSTANCE_PORT",
           std::to_string(quorvel::testing::free_loopback_port()).c_str(), 1);
  // As a worker's machine runs it: WebKit picks its own compositing.
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  const char* other = std::getenv("QUORVEL_BENCH_PROGRAM");
  const std::string binary = other && *other ? other : QUORVEL_PROGRAM;
  try {
    quorvel::testing::DevBackend backend(3000);
    for (int jobs : sizes) {
      auto s = measure(binary, jobs, opens);
      std::vector<double> page, cpu, parse, parse_cpu, rows;
      for (auto& o : s.opens) {
        page.push_back(o.page_s);
        cpu.push_back(o.cpu_s);
        parse.push_back(o.parse.wall);
        parse_cpu.push_back(o.parse.cpu);
        rows.push_back(o.rows);
      }
      const std::string n = std::to_string(jobs);
      const std::string how = "median of " + std::to_string(opens) +
                              " openings; baseline: reading and parsing the same job files with "
                              "the program's reader, nothing else, before each opening";
      row("uploads panel, " + n + " jobs: click to rows shown (s)", median(page), median(parse),
          "%.3f", how + "; " + fmt("%.0f", median(rows)) + " rows in the document");
      row("uploads panel, " + n + " jobs: CPU of all processes (s)", median(cpu), median(parse_cpu),
          "%.3f",
          "quorvel and its WebKit processes over the same interval (last opening: " +
              s.opens.back().parts + "); baseline: the raw parse's CPU");
      row("list_upload_jobs through the bridge, " + n + " jobs, in the page (s)",
          median(s.bridge_s), median(parse), "%.3f",
          "invoke from the page to the parsed array, no panel; baseline as above");
      row("uploads panel, " + n + " jobs: peak RSS of the web process (MiB)",
          double(s.peak_web_kib) / 1024.0, double(s.before_web_kib) / 1024.0, "%.1f",
          "VmHWM after the openings; baseline: the same before the first, signed in; quorvel " +
              fmt("%.1f", double(s.peak_program_kib) / 1024.0) + " MiB against " +
              fmt("%.1f", double(s.before_program_kib) / 1024.0));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "listing benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
