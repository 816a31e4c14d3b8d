// Installs a stand-in default handler for http, https and mailto addresses in
// the test session's private XDG folders; it appends every address it gets to
// a file.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

class UrlHandler {
 public:
  UrlHandler() {
    namespace fs = std::filesystem;
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (!data || !config) return;
    fs::path dir = fs::path(data) / "quorvel-test-opener";
    fs::create_directories(dir);
    log_ = (dir / "opened.txt").string();
    fs::path script = dir / "open.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_ << "'\n";
    chmod(script.c_str(), 0755);
    fs::create_directories(fs::path(data) / "applications");
    std::ofstream(fs::path(data) / "applications" / "quorvel-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n"
        << "NoDisplay=true\n";
    fs::create_directories(config);
    std::ofstream(fs::path(config) / "mimeapps.list")
        << "[Default Applications]\n"
        << "x-scheme-handler/http=quorvel-test-opener.desktop\n"
        << "x-scheme-handler/https=quorvel-test-opener.desktop\n"
        << "x-scheme-handler/mailto=quorvel-test-opener.desktop\n";
  }

  // The addresses opened so far, after waiting up to `limit` for at least `count`.
  std::vector<std::string> opened(
      std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> lines;
    do {
      lines.clear();
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return lines;
  }

 private:
  std::string log_;
};

}  // namespace quorvel::testing
