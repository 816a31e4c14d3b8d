// Shared pieces of the recorder tests: a private temporary folder, the
// stand-in FFmpeg and a small real Matroska segment for it to write.
#pragma once

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/proc_stat.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {

inline std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Sets environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string fake_ffmpeg_path() {
  return std::string(QUORVEL_SOURCE_DIR) + "/tests/recorder/fake-ffmpeg";
}

// A valid two-second Matroska file made once per test binary, and removed
// when it ends (by the process that made it, not by a forked child).
inline const std::string& fixture_segment() {
  struct Folder {
    std::string path;
    pid_t owner = ::getpid();
    ~Folder() {
      std::error_code ec;
      if (::getpid() == owner) std::filesystem::remove_all(path, ec);
    }
  };
  static Folder folder;
  static const std::string path = [] {
    char dir[] = "/tmp/quorvel-fixture-XXXXXX";
    std::string d = ::mkdtemp(dir);
    folder.path = d;
    std::string file = d + "/segment.mkv";
    std::string cmd =
        "/usr/bin/ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
        "testsrc=s=320x240:r=5:d=2 -c:v libx264 -preset veryfast -pix_fmt yuv420p "
        "-f matroska '" +
        file + "' </dev/null";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot make fixture";
    return file;
  }();
  return path;
}

// Segments of the shapes a still screen and a full disk leave, made once per
// test binary beside the fixture: one frame in 506 bytes (a still screen
// makes segments this small), and the fixture cut off inside its first frame
// (1,500 bytes of headers and a partial block).
inline const std::string& one_frame_segment() {
  static const std::string path = [] {
    std::string file =
        std::filesystem::path(fixture_segment()).parent_path().string() + "/one-frame.mkv";
    std::string cmd =
        "/usr/bin/ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=black:s=16x16:r=5 "
        "-frames:v 1 -c:v libx264 -preset ultrafast -bsf:v filter_units=remove_types=6 "
        "-fflags +bitexact -flags:v +bitexact -map_metadata -1 -pix_fmt yuv420p -write_crc32 0 "
        "-f matroska '" +
        file + "' </dev/null";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot make the one-frame segment";
    EXPECT_LT(std::filesystem::file_size(file), 1024u);
    return file;
  }();
  return path;
}

inline const std::string& cut_off_segment() {
  static const std::string path = [] {
    std::string file =
        std::filesystem::path(fixture_segment()).parent_path().string() + "/cut-off.mkv";
    std::ifstream in(fixture_segment(), std::ios::binary);
    std::string bytes(1500, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }();
  return path;
}

// A fresh TMPDIR for the segment files of one test, removed afterwards.
class TempFolder {
 public:
  TempFolder() : dir_("/tmp") { env_.set("TMPDIR", dir_.path().string()); }
  const std::filesystem::path& path() const { return dir_.path(); }
  // In the folder itself and in the program's own folder inside it.
  std::size_t count_files(const std::string& extension) const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& dir : {dir_.path(), dir_.path() / ("quorvel-" + std::to_string(::geteuid()))})
      for (auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().extension() == extension) ++n;
    return n;
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Points QUORVEL_FFMPEG at the stand-in with the given mode.
struct FakeFfmpeg {
  explicit FakeFfmpeg(const std::string& mode) {
    env.set("QUORVEL_FFMPEG", fake_ffmpeg_path());
    env.set("FAKE_FFMPEG_MODE", mode);
    env.set("FAKE_FFMPEG_SEGMENT", fixture_segment());
    env.set("FAKE_FFMPEG_ONE_FRAME", one_frame_segment());
    env.set("FAKE_FFMPEG_CUT_OFF", cut_off_segment());
  }
  ScopedEnv env;
};

// The cores this program may run on.
inline int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::max(1, CPU_COUNT(&set));
}

// The first CPU this process may run on.
inline int first_usable_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) return cpu;
  return 0;
}

// `per_core` processes per usable core that spin at this program's own
// (normal) priority for as long as the object lives, as other busy programs
// would.
class BusyLoops {
 public:
  // With `cpu`, all `per_core` of them on that one CPU.
  explicit BusyLoops(int per_core, std::optional<int> cpu = std::nullopt) {
    const int count = cpu ? per_core : per_core * usable_cores();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        if (cpu) {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(*cpu, &one);
          if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(1);
        }
        volatile unsigned long n = 0;
        for (;;) n = n + 1UL;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

inline bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The nice value of every thread of every process in process group `group`,
// read from /proc.
inline std::vector<int> group_thread_nices(pid_t group) {
  std::vector<int> nices;
  std::error_code ec;
  for (auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto f = stat_fields(proc.path() / "stat");
    if (f.size() < 17 || f[2] != std::to_string(group)) continue;
    for (auto& task : std::filesystem::directory_iterator(proc.path() / "task", ec)) {
      auto t = stat_fields(task.path() / "stat");
      if (t.size() >= 17) nices.push_back(std::stoi(t[16]));
    }
  }
  return nices;
}

// Below normal as the recorder sets it: ten above this program's own nice value.
inline int below_normal_nice() { return std::min(::getpriority(PRIO_PROCESS, 0) + 10, 19); }

// Duration in seconds as ffprobe reads it; negative when unreadable.
inline double probe_duration(const std::filesystem::path& file) {
  std::string out = shell_output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                 file.string() + "' 2>/dev/null");
  try {
    return std::stod(out);
  } catch (...) {
    return -1;
  }
}

}  // namespace quorvel::testing
