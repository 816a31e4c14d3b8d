// Uploads through a real HTTP proxy (tinyproxy) named by each of the
// environment variables libcurl reads, and past it when NO_PROXY names the
// host. The proxy runs on a loopback port of the test's own, with its own
// configuration, and is stopped by pid.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/eventually.hpp"
#include "upload/api_client.hpp"
#include "upload/drive_upload.hpp"
#include "upload/pipeline.hpp"
#include "upload_test_support.hpp"

namespace quorvel::upload {
namespace {

namespace fs = std::filesystem;

// A loopback port nobody listens on now.
int free_port() {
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

bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class Tinyproxy {
 public:
  explicit Tinyproxy(const fs::path& dir) {
    // tinyproxy takes no port 0: a port found free may be taken before it
    // binds, and then it exits and another port is tried.
    for (int attempt = 0; attempt < 10 && pid_ < 0; ++attempt) {
      port_ = free_port();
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
        return exited || accepts(port_);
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

// Sets one proxy variable for a case, with every other one unset.
class ProxyEnvironment {
 public:
  ProxyEnvironment(const std::string& name, const std::string& value, const std::string& no_proxy) {
    for (const char* v : kNames) {
      if (const char* was = std::getenv(v)) saved_.emplace_back(v, was);
      ::unsetenv(v);
    }
    ::setenv(name.c_str(), value.c_str(), 1);
    if (!no_proxy.empty()) ::setenv("NO_PROXY", no_proxy.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const char* v : kNames) ::unsetenv(v);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A whole upload of three chunks, each variable's way: through the proxy
// (every request at the back end carries the proxy's Via header), or past it.
TEST(UploadThroughAProxy, EveryRequestGoesWhereTheEnvironmentSays) {
  testing::DevBackend backend;
  testing::TempDir proxy_dir;
  Tinyproxy proxy(proxy_dir.path());
  ASSERT_EQ(proxy.error(), "");
  const auto bytes = testing::random_bytes(12'000'000, 5);
  const struct {
    const char* variable;
    const char* no_proxy;
    bool through;
  } cases[] = {
      {"http_proxy", "", true},
      {"all_proxy", "", true},
      {"ALL_PROXY", "", true},
      {"ALL_PROXY", "127.0.0.1", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + (c.through ? "" : " with NO_PROXY"));
    backend.reset();
    testing::TempDir dir;
    const std::string id = "job" + std::to_string(n++);
    testing::queue_job(dir.path(), id, bytes);
    Status done;
    {
      ProxyEnvironment env(c.variable, proxy.url(), c.no_proxy);
      done = process_upload_job(testing::session_for(backend), dir.path(), id, {}, std::nullopt,
                                nullptr);
    }
    ASSERT_TRUE(done.ok()) << done.error();
    auto files = backend.get("/__control/files").json();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(backend.file_bytes(files[0]["id"]), bytes);
    const auto requests = backend.requests();
    EXPECT_EQ(backend.requests_to("/upload/drive/").size(), 3u);
    for (const auto& r : requests)
      EXPECT_EQ(r["headers"].contains("via"), c.through) << r["method"] << " " << r["path"];
  }
}

// tinyproxy answers in HTTP/1.1 without "Connection: close" and then closes
// the connection: the next request on it finds it dead, before any answer,
// the moment it is sent. Chunks sent back to back meet that every few
// chunks, and each goes once more on a new connection.
TEST(UploadThroughAProxy, ChunksBackToBackSurviveTheProxyClosingEachConnection) {
  testing::DevBackend backend;
  testing::TempDir dir;
  Tinyproxy proxy(dir.path());
  ASSERT_EQ(proxy.error(), "");
  const auto bytes = testing::random_bytes(5 * DRIVE_CHUNK_BYTES, 9);
  testing::write_file(dir.path() / "recording.mp4", bytes);
  ProxyEnvironment env("ALL_PROXY", proxy.url(), "");
  auto client = open_api_client(testing::session_for(backend), std::nullopt, nullptr);
  ASSERT_TRUE(client.ok()) << client.error();
  for (int upload = 0; upload < 3; ++upload) {
    SCOPED_TRACE(upload);
    UploadJob job;
    job.id = "j";
    job.localPath = (dir.path() / "recording.mp4").string();
    job.mimeType = "video/mp4";
    job.fileSizeBytes = bytes.size();
    job.uploadUrl = backend.new_drive_session();
    auto id = drive_upload(*client, job);
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(backend.file_bytes(*id), bytes);
  }
  for (const auto& r : backend.requests_to("/upload/drive/"))
    EXPECT_TRUE(r["headers"].contains("via"));
}

}  // namespace
}  // namespace quorvel::upload
