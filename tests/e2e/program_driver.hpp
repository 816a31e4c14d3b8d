// Drives the real program through its own page: a private set of folders and
// ports per test, the program started by WebKitWebDriver, its page clicked
// and its commands invoked from outside, its windows reached over X.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/webdriver_client.hpp"
#include "support/desktop_probe.hpp"
#include "support/dev_backend.hpp"

// Last: Xlib's macros would otherwise rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

namespace quorvel::e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const std::string kProgram = QUORVEL_PROGRAM;
inline const std::string kAppId = "com.venno.quorvel-desktop";
// The page's built-in back end; the test owns it inside its network namespace.
inline constexpr int kPagePort = 3000;

inline int free_port() { return testing::free_loopback_port(); }

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = 100ms) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

// Process ids of the children of `parent` whose command name is `comm`.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  for (auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = read_file(entry.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string c = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent && c == comm && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

inline bool alive(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// The test's own view of the X display: the program's top-level windows.
class XView {
 public:
  XView() : display_(XOpenDisplay(nullptr)) {}
  ~XView() {
    if (display_) XCloseDisplay(display_);
  }
  std::vector<Window> shown_windows(pid_t pid) { return testing::mapped_windows_of(display_, pid); }
  // The window manager's close button.
  void request_close(Window w) { testing::request_window_close(display_, w); }

 private:
  Display* display_;
};

// One test's folders and environment. The program and every helper process
// inherit the environment set here.
class Sandbox {
 public:
  // `temp_on` other than the sandbox's own file system puts the temporary
  // folder there (/dev/shm: a tmpfs beside the data folder).
  explicit Sandbox(const fs::path& temp_on = {}) {
    char pattern[] = "/tmp/quorvel-e2e-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (auto sub : {"home", "data", "config", "cache", "tmp"}) fs::create_directories(root_ / sub);
    tmp_ = root_ / "tmp";
    if (!temp_on.empty()) {
      std::string other = (temp_on / "quorvel-e2e-XXXXXX").string();
      if (!::mkdtemp(other.data())) throw std::runtime_error("mkdtemp failed in " + other);
      tmp_ = other;
    }
    set("HOME", root_ / "home");
    set("XDG_DATA_HOME", root_ / "data");
    set("XDG_CONFIG_HOME", root_ / "config");
    set("XDG_CACHE_HOME", root_ / "cache");
    set("TMPDIR", tmp_);
    set("QUORVEL_SINGLE_INSTANCE_PORT", std::to_string(free_port()));
    set("QUORVEL_FFMPEG", "/usr/bin/ffmpeg");
    // Nothing of an earlier test's stand-in carries over.
    for (auto name : {"E2E_SEGMENT", "E2E_CTL", "E2E_HOLD_SEGMENT"}) ::unsetenv(name);
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(tmp_, ec);
  }
  void set(const std::string& name, const fs::path& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  fs::path root() const { return root_; }
  fs::path tmp() const { return tmp_; }
  fs::path app_data() const { return root_ / "data" / kAppId; }
  fs::path pending() const { return app_data() / "pending"; }

  // The job folders on disk, readable or not.
  std::vector<fs::path> job_dirs() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(pending(), ec))
      if (e.is_directory()) out.push_back(e.path());
    return out;
  }
  // Every file of the program's own in the temporary folder and in the
  // program's folder inside it.
  std::vector<fs::path> temp_leftovers() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& dir : {tmp(), tmp() / ("quorvel-" + std::to_string(::geteuid()))})
      for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("quorvel-", 0) == 0 &&
            !fs::is_directory(e.symlink_status()))
          out.push_back(e.path());
    return out;
  }
  // Raw segments the recorder left in the temporary folder.
  std::vector<fs::path> raw_segments() const {
    std::vector<fs::path> out;
    for (auto& p : temp_leftovers())
      if (p.extension() == ".mkv") out.push_back(p);
    return out;
  }

 private:
  fs::path root_;
  fs::path tmp_;
};

// The running program, started through WebKitWebDriver.
class Program {
 public:
  Program() {
    driver_ = std::make_unique<testing::WebDriver>();
    driver_->new_session(kProgram, {"--automation"});
    for (pid_t drv : children_named(::getpid(), "WebKitWebDriver")) {
      auto kids = children_named(drv, "quorvel");
      if (!kids.empty()) pid_ = kids.front();
    }
    if (pid_ <= 0) throw std::runtime_error("the program's process was not found");
    wait_page();
  }
  ~Program() {
    if (alive(pid_)) {
      ::kill(pid_, SIGTERM);
      if (!eventually([&] { return !alive(pid_); }, 60s)) ::kill(pid_, SIGKILL);
      eventually([&] { return !alive(pid_); }, 60s);
    }
    driver_.reset();
  }

  pid_t pid() const { return pid_; }
  testing::WebDriver& d() { return *driver_; }
  bool running() const { return alive(pid_); }
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    eventually([&] { return !alive(pid_); }, 60s, 10ms);
  }
  // Waits for the program to end by itself, running `meanwhile` at every look.
  bool wait_ended(std::chrono::milliseconds limit, const std::function<void()>& meanwhile = {}) {
    return eventually(
        [&] {
          if (meanwhile) meanwhile();
          return !alive(pid_);
        },
        limit);
  }

  json script(const std::string& source, const json& args = json::array()) {
    return driver_->script(source, args);
  }
  // The command's result; fails the test on a rejection.
  json invoke(const std::string& name, const json& args = json::object()) {
    auto answer = driver_->invoke(name, args);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.contains("ok") ? answer["ok"] : json();
  }
  json jobs() { return invoke("list_upload_jobs"); }

  bool wait_script(const std::string& condition, std::chrono::milliseconds limit = 60s) {
    return eventually(
        [&] {
          try {
            return script("return !!(" + condition + ");") == true;
          } catch (const std::exception&) {
            return false;
          }
        },
        limit);
  }

  std::string element(const std::string& css) {
    auto found = driver_->command("POST", "/element", {{"using", "css selector"}, {"value", css}});
    return found.begin().value();
  }
  void click(const std::string& css) {
    try {
      driver_->command("POST", "/element/" + element(css) + "/click");
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(e.what()) + "\nclicking " + css +
                               " on a page that shows:\n" +
                               script("return document.body.innerText").dump());
    }
  }
  void type(const std::string& css, const std::string& text) {
    driver_->command("POST", "/element/" + element(css) + "/value", {{"text", text}});
  }

  void sign_in(const std::string& email = "worker@example.com",
               const std::string& password = "worker-password") {
    ASSERT_TRUE(wait_script("document.querySelector('input[name=email]')")) << "no sign-in form";
    // The worker has read the laptop cooling reminder before.
    script("localStorage.setItem('quorvel:cooling-fan-dismissed', '1'); return null;");
    type("input[name=email]", email);
    type("input[name=password]", password);
    click(".login-form button[type=submit]");
    ASSERT_TRUE(wait_ready()) << "the recorder screen did not become ready";
  }
  // The recorder screen with its start button usable.
  bool wait_ready(std::chrono::milliseconds limit = 60s) {
    return wait_script(
        "(() => { const b = document.querySelector('.record-btn.start');"
        " return b && !b.disabled; })()",
        limit);
  }
  void start_recording() {
    click(".record-btn.start");
    ASSERT_TRUE(wait_script("document.querySelector('.record-btn.stop')", 60s))
        << "recording did not start: " << script("return document.body.innerText").dump();
  }
  // The page's own stop; a click through script also reaches a hidden window.
  void stop_recording() {
    script("document.querySelector('.record-btn.stop').click(); return null;");
  }

 private:
  void wait_page() {
    eventually(
        [&] {
          try {
            return script("return document.readyState === 'complete' && !!window.__QUORVEL__") ==
                   true;
          } catch (const std::exception&) {
            return false;
          }
        },
        60s);
  }

  std::unique_ptr<testing::WebDriver> driver_;
  pid_t pid_ = -1;
};

// What the development back end holds for the recordings it received.
inline json backend_recordings(const testing::DevBackend& b) {
  return b.get("/__control/recordings").json();
}
inline json finalized_recordings(const testing::DevBackend& b) {
  json out = json::array();
  for (auto& r : backend_recordings(b))
    if (!r["finalized"].is_null()) out.push_back(r);
  return out;
}
inline std::vector<json> request_bodies(const testing::DevBackend& b, const std::string& prefix,
                                        const std::string& suffix = "") {
  std::vector<json> out;
  for (auto& r : b.requests_to(prefix)) {
    std::string path = r["path"];
    if (!suffix.empty() && (path.size() < suffix.size() ||
                            path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0))
      continue;
    if (r["body"].is_string())
      out.push_back(json::parse(r["body"].get<std::string>(), nullptr, false));
  }
  return out;
}

// ffprobe's reading of an MP4: its format names and the number of video streams.
inline std::string probe(const std::string& bytes, const fs::path& scratch) {
  write_file(scratch, bytes);
  std::string out_file = scratch.string() + ".probe";
  run("ffprobe -v error -show_entries format=format_name:stream=codec_type -of csv=p=0 '" +
      scratch.string() + "' >'" + out_file + "' 2>&1");
  return read_file(out_file);
}

// A Matroska segment for the FFmpeg stand-in: a small picture, or noise that
// takes about 3.6 MB a second so the upload needs several chunks.
inline fs::path make_segment(const fs::path& dir, const std::string& name, int seconds,
                             bool noise) {
  fs::path out = dir / name;
  std::string source =
      noise ? "nullsrc=s=640x360:r=10,geq=random(1)*255:128:128" : "testsrc=size=320x240:rate=10";
  std::string quality = noise ? "-qp 0" : "-crf 30";
  run("/usr/bin/ffmpeg -v error -y -f lavfi -i '" + source + "' -t " + std::to_string(seconds) +
      " -c:v libx264 -preset ultrafast " + quality + " -pix_fmt yuv420p '" + out.string() + "'");
  return out;
}

// The FFmpeg stand-in, with its control folder.
class StandIn {
 public:
  StandIn(Sandbox& box, const fs::path& segment) : ctl_(box.root() / "ctl") {
    fs::create_directories(ctl_);
    box.set("QUORVEL_FFMPEG", QUORVEL_SOURCE_DIR "/tests/e2e/stand-in-ffmpeg");
    box.set("E2E_SEGMENT", segment);
    box.set("E2E_CTL", ctl_);
  }
  // Asks for one more segment and waits until the stand-in took the request.
  void next_segment() {
    write_file(ctl_ / "next", "");
    eventually([&] { return !fs::exists(ctl_ / "next"); }, 60s, 20ms);
  }
  void hold_remux_of(Sandbox& box, const std::string& index) {
    box.set("E2E_HOLD_SEGMENT", index);
    write_file(ctl_ / "hold", "");
  }
  bool wait_held(std::chrono::milliseconds limit) {
    return eventually([&] { return fs::exists(ctl_ / "held"); }, limit, 20ms);
  }
  void release() { fs::remove(ctl_ / "hold"); }

 private:
  fs::path ctl_;
};

// Copies of every job's recording as the queue holds it, taken while it waits.
class JobCopies {
 public:
  explicit JobCopies(const Sandbox& box) : box_(box) {}
  void take() {
    for (auto& dir : box_.job_dirs()) {
      std::string id = dir.filename();
      if (copies_.count(id)) continue;
      std::error_code ec;
      auto job_text = read_file(dir / "job.json");
      auto job = json::parse(job_text, nullptr, false);
      if (job.is_discarded() || !fs::exists(dir / "recording.mp4", ec)) continue;
      std::string bytes = read_file(dir / "recording.mp4");
      if (bytes.size() != job["fileSizeBytes"].get<std::size_t>()) continue;
      copies_[id] = bytes;
    }
  }
  const std::map<std::string, std::string>& all() const { return copies_; }

 private:
  const Sandbox& box_;
  std::map<std::string, std::string> copies_;
};

// Every job file on disk parses as JSON.
inline void expect_job_files_readable(const Sandbox& box) {
  for (auto& dir : box.job_dirs()) {
    if (!fs::exists(dir / "job.json")) {
      ADD_FAILURE() << dir << " holds no job file";
      continue;
    }
    auto job = json::parse(read_file(dir / "job.json"), nullptr, false);
    EXPECT_FALSE(job.is_discarded()) << dir << ": " << read_file(dir / "job.json");
  }
}

// Each finished recording in the back end holds in Drive exactly the bytes
// of the job copy with its desktop job id.
inline void expect_drive_holds(const testing::DevBackend& backend, const JobCopies& copies) {
  auto done = finalized_recordings(backend);
  ASSERT_EQ(done.size(), copies.all().size()) << done.dump();
  for (auto& r : done) {
    std::string job_id = r.value("desktopJobId", "");
    if (job_id.empty()) {
      // A segment that joined the page's recording: its job id came with the registration.
      for (auto& b : request_bodies(backend, "/api/desktop/recordings/register-segment"))
        if (b.value("sessionRecordingId", "") == r["id"]) job_id = b["desktopJobId"];
    }
    auto copy = copies.all().find(job_id);
    ASSERT_NE(copy, copies.all().end()) << "no copy of job " << job_id << " in " << r.dump();
    std::string in_drive = backend.file_bytes(r["driveFileId"]);
    EXPECT_TRUE(in_drive == copy->second) << job_id << ": Drive holds " << in_drive.size()
                                          << " bytes, queued " << copy->second.size();
    EXPECT_EQ(r["finalized"]["fileSizeBytes"], copy->second.size());
  }
}

}  // namespace quorvel::e2e
