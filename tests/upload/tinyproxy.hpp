// A real HTTP proxy (tinyproxy) on a loopback port of the test's own, with
// its own configuration, stopped with the test. Under Wine it is a Linux
// process all the same, which the test's launcher starts.
#pragma once

#include <filesystem>
#include <string>

#ifdef _WIN32

#include "support/dev_backend.hpp"

namespace quorvel::testing {

class Tinyproxy {
 public:
  explicit Tinyproxy(const std::filesystem::path&) : child_("proxies") {}
  const std::string& error() const { return error_; }
  // Named localhost: Wine's WinHTTP sends a request to a proxy in origin
  // form when the proxy's host name is the target's (127.0.0.1), whatever
  // the ports, and the proxy then refuses it.
  std::string url() const { return "http://localhost:" + std::to_string(child_.port()); }

 private:
  LauncherChild child_;
  std::string error_;
};

}  // namespace quorvel::testing

#else

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/eventually.hpp"

namespace quorvel::testing {

namespace tinyproxy_detail {

// A loopback port nobody listens on now.
inline int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

inline bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace tinyproxy_detail

class Tinyproxy {
 public:
  explicit Tinyproxy(const std::filesystem::path& dir) {
    // tinyproxy takes no port 0: a port found free may be taken before it
    // binds, and then it exits and another port is tried.
    for (int attempt = 0; attempt < 10 && pid_ < 0; ++attempt) {
      port_ = tinyproxy_detail::free_port();
      const auto conf = dir / "tinyproxy.conf";
      std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 120\n"
                          << "MaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n"
                          << "LogFile \"" << (dir / "tinyproxy.log").string() << "\"\n";
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      bool exited = false;
      const bool up = testing::eventually([&] {
        if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
        return exited || tinyproxy_detail::accepts(port_);
      });
      if (exited && WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        error_ = "tinyproxy is not installed (scripts/install-deps installs it)";
        return;
      }
      if (up && !exited)
        pid_ = pid;
      else if (!exited)
        stop(pid);
    }
    if (pid_ < 0) error_ = "tinyproxy did not start";
  }
  ~Tinyproxy() {
    if (pid_ > 0) stop(pid_);
  }
  const std::string& error() const { return error_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace quorvel::testing

#endif
