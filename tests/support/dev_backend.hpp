// Starts the development back end (tests/dev-backend/server.js) on an
// ephemeral loopback port as a child process and talks to its control API.
#pragma once

#ifdef _WIN32
#include "support/win/dev_backend.hpp"
#else

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::testing {

struct HttpReply {
  long status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class DevBackend {
 public:
  // Https: the test authority's certificate for 127.0.0.1
  // (tests/dev-backend/tls), which no system trusts; only base() is of use.
  enum class Scheme { Http, Https };
  DevBackend() : DevBackend(0) {}
  explicit DevBackend(Scheme scheme) : scheme_(scheme) { start(0); }
  // On a given port: only for tests that run in a network namespace of their
  // own, where the page's built-in address is theirs alone.
  explicit DevBackend(int port) {
    // The clients under test take proxies from the environment; loopback
    // must not go through one.
    setenv("no_proxy", "127.0.0.1,localhost", 0);
    setenv("NO_PROXY", "127.0.0.1,localhost", 0);
    start(port);
  }
  ~DevBackend() { stop(); }
  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string base() const {
    return std::string(scheme_ == Scheme::Https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_);
  }

  HttpReply get(const std::string& path) const { return request("GET", path, nullptr); }
  HttpReply del(const std::string& path) const { return request("DELETE", path, nullptr); }
  HttpReply post(const std::string& path, const nlohmann::json& body) const {
    std::string text = body.dump();
    return request("POST", path, &text);
  }

  // Control helpers.
  void reset() const { post("/__control/reset", nlohmann::json::object()); }
  void fault(const nlohmann::json& f) const {
    auto r = post("/__control/faults", f);
    if (r.status != 200) throw std::runtime_error("fault refused: " + r.body);
  }
  nlohmann::json requests() const { return get("/__control/requests").json(); }
  // Requests whose path starts with `prefix`, in arrival order.
  std::vector<nlohmann::json> requests_to(const std::string& prefix) const {
    std::vector<nlohmann::json> out;
    for (auto& r : requests())
      if (r["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
  std::string file_bytes(const std::string& file_id) const {
    auto r = get("/__control/files/" + file_id);
    if (r.status != 200) throw std::runtime_error("no file " + file_id + ": " + r.body);
    return r.body;
  }
  // A Drive upload session not tied to a recording: its upload URL.
  std::string new_drive_session() const {
    return post("/__control/drive-sessions", nlohmann::json::object()).json()["uploadUrl"];
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  void start(int port) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::string script = std::string(QUORVEL_SOURCE_DIR) + "/tests/dev-backend/server.js";
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The server goes with the test process, even when that one crashes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::string port_text = std::to_string(port);
      std::string tls = std::string(QUORVEL_SOURCE_DIR) + "/tests/dev-backend/tls";
      if (scheme_ == Scheme::Https)
        execlp("node", "node", script.c_str(), "--port", port_text.c_str(), "--tls", tls.c_str(),
               static_cast<char*>(nullptr));
      else
        execlp("node", "node", script.c_str(), "--port", port_text.c_str(),
               static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    auto colon = line.rfind(':');
    if (line.rfind("listening ", 0) != 0 || colon == std::string::npos) {
      stop();
      throw std::runtime_error("development back end did not start: " + line);
    }
    port_ = std::stoi(line.substr(colon + 1));
  }

  static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  HttpReply request(const char* method, const std::string& path, const std::string* body) const {
    HttpReply reply;
    CURL* h = curl_easy_init();
    std::string url = base() + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DevBackend::collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK)
      throw std::runtime_error(std::string("control request failed: ") + curl_easy_strerror(rc));
    return reply;
  }

  Scheme scheme_ = Scheme::Http;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quorvel::testing

#endif
