// A real recording under Wine: the Windows FFmpeg captures the Wine desktop
// while a window of the tests' own moves on it, and the segment becomes an
// MP4. What the Windows recorder tests share.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"
#include "recorder/ffmpeg/capture.hpp"
#include "recorder/ffmpeg/remux.hpp"
#include "recorder/ffmpeg/segment_paths.hpp"

namespace quorvel::testing {

// A path of the build machine as Wine names it.
inline std::string wine_path(std::string unix_path) {
  for (auto& c : unix_path)
    if (c == '/') c = '\\';
  return "Z:" + unix_path;
}

inline std::string windows_ffmpeg() {
  return wine_path(std::string(QUORVEL_SOURCE_DIR) +
                   "/tools/windows-ffmpeg/node_modules/@ffmpeg-installer/win32-x64/ffmpeg.exe");
}

// Sets environment variables for one scope and restores them after (an
// empty value is an unset one for the C runtime).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) ::_putenv_s(name.c_str(), old.c_str());
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::_putenv_s(name.c_str(), value.c_str());
  }
  void unset(const std::string& name) { set(name, ""); }

 private:
  void remember(const std::string& name) {
    for (auto& [saved, old] : saved_)
      if (saved == name) return;
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? old : "");
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

// "Duration: 00:00:03.40" of FFmpeg's description of `file`, in seconds; -1
// when it tells none.
inline double media_seconds(const std::string& file) {
  platform::SpawnOptions o;
  o.out = platform::StdStream::Pipe;
  o.err = platform::StdStream::Pipe;
  auto run = platform::run_to_completion(windows_ffmpeg(), {"-hide_banner", "-i", file}, o);
  if (!run) return -1;
  std::smatch m;
  if (!std::regex_search(run->err, m, std::regex(R"(Duration: (\d+):(\d+):(\d+\.\d+))"))) return -1;
  return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stod(m[3]);
}

struct WineRecording {
  std::filesystem::path mp4;  // segment 000 remuxed
  double least_seconds = 0;   // the length it must have at least
  double most_seconds = 0;    // and at most: all the time FFmpeg ran
};

// Starts the moving window and the capture, records `seconds`, stops with
// the quit command and remuxes segment 000. Every failure is an error text.
inline Result<WineRecording> record_wine_desktop(int seconds = 3) {
  const std::string ffmpeg = windows_ffmpeg();
  if (!std::filesystem::exists(ffmpeg))
    return err(ffmpeg + " is missing (scripts/install-deps --tests installs it)");
  ScopedEnv env;
  env.set("QUORVEL_FFMPEG", ffmpeg);
  env.unset("QUORVEL_CAPTURE_BACKEND");
  auto mover = platform::spawn_process(wine_path(QUORVEL_WINE_MOVER), {}, platform::SpawnOptions{});
  if (!mover) return err("the moving window: " + mover.error());
  struct EndMover {
    platform::ChildProcess& child;
    ~EndMover() {
      child.kill_tree();
      (void)child.wait();
    }
  } end_mover{*mover};

  using clock = std::chrono::steady_clock;
  const auto asked = clock::now();
  auto recorder = recorder::start_capture({5.0, 1280, 720, 28});
  if (!recorder) return err("start: " + recorder.error());
  // What is measured is the recording's length: `seconds` of the desktop.
  std::this_thread::sleep_until(clock::now() + std::chrono::seconds(seconds));
  auto stopped = recorder::stop_ffmpeg(*recorder);
  const auto ended = clock::now();
  if (!stopped) return err("stop: " + stopped.error());
  if (*stopped != recorder::FfmpegEnd::Finished)
    return err("FFmpeg did not finish on the quit command");
  const auto mkv = recorder::segment_mkv_path(recorder->session_ms, 0);
  const auto mp4 = recorder::segment_mp4_path(recorder->session_ms, 0);
  if (auto remuxed = recorder::remux_segment(ffmpeg, mkv, mp4); !remuxed)
    return err("remux: " + remuxed.error());
  recorder::remove_segments(recorder->session_ms);
  return WineRecording{mp4, seconds - 1.5,
                       std::chrono::duration<double>(ended - asked).count() + 1.0};
}

}  // namespace quorvel::testing
