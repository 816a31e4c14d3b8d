// Uploads through a real HTTP proxy (tinyproxy, tinyproxy.hpp) named by each
// of the environment variables the transport reads, and past it when
// NO_PROXY names the host.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/env_var.hpp"
#include "tinyproxy.hpp"
#include "upload/api_client.hpp"
#include "upload/drive_upload.hpp"
#include "upload/pipeline.hpp"
#include "upload_test_support.hpp"

namespace quorvel::upload {
namespace {

using testing::Tinyproxy;

// Sets one proxy variable for a case, with every other one unset.
class ProxyEnvironment {
 public:
  ProxyEnvironment(const std::string& name, const std::string& value, const std::string& no_proxy) {
    for (const char* v : kNames) {
      if (const char* was = std::getenv(v)) saved_.emplace_back(v, was);
      testing::unset_env(v);
    }
    testing::set_env(name.c_str(), value);
    if (!no_proxy.empty()) testing::set_env("NO_PROXY", no_proxy);
  }
  ~ProxyEnvironment() {
    for (const char* v : kNames) testing::unset_env(v);
    for (const auto& [name, value] : saved_) testing::set_env(name.c_str(), value);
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
      {"ALL_PROXY", "localhost, 127.0.0.0/8", false},
      {"ALL_PROXY", "127.0.0.2,127.0.0.10", true},
      // Upper case is ignored for http where names have case: a CGI
      // program's HTTP_PROXY can come from a request's "Proxy:" header.
      {"HTTP_PROXY", "", testing::kNamesIgnoreCase},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " with NO_PROXY \"" + c.no_proxy + "\"");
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
    // Three chunks, and a status query for each chunk whose kept connection
    // the proxy closed under it (see the next test).
    EXPECT_GE(backend.requests_to("/upload/drive/").size(), 3u);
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
