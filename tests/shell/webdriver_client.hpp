// A minimal W3C WebDriver client over libcurl for driving the shell through
// WebKitWebDriver, which the client starts on an ephemeral loopback port.
#pragma once

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::testing {

// Each instance owns one WebKitWebDriver process and at most one session, and talks to the process
// over HTTP on the loopback port.
class WebDriver {
 public:
  // Picks a free loopback port, then forks and execs the driver; the child exits with 127 if exec
  // fails. The parent polls /status every 100 ms for up to 20 s and throws if it never gets a 200.
  WebDriver() {
    port_ = free_port();
    pid_ = fork();
    if (pid_ == 0) {
      std::string port_arg = "--port=" + std::to_string(port_);
      execl("/usr/bin/WebKitWebDriver", "WebKitWebDriver", "--host=127.0.0.1", port_arg.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      long status = 0;
      if (request("GET", "/status", "", &status) && status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("WebKitWebDriver did not come up");
  }
  // Ends any session first, then stops the driver and reaps it so no zombie remains.
  ~WebDriver() {
    if (!session_.empty()) end_session();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the program under test; throws with the driver's answer on failure.
  void new_session(const std::string& binary, const std::vector<std::string>& args) {
    // The program path and its arguments go under webkitgtk:browserOptions, so the driver itself
    // launches the program under test.
    nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    auto answer = call("POST", "/session", caps);
    if (!answer.contains("sessionId")) throw std::runtime_error("no session: " + answer.dump());
    session_ = answer["sessionId"];
  }
  void end_session() {
    // session_ is cleared before the request so the destructor does not end the same session
    // again; the status is ignored.
    std::string id = session_;
    session_.clear();
    long status = 0;
    request("DELETE", "/session/" + id, "", &status);
  }

  // Whether a program the driver started still runs (a zombie has ended).
  bool program_running() const {
    std::error_code ec;
    // Scans /proc for a process whose parent is the driver and whose state is not Z.
    for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      // Fields are read after the last ')', because the command name inside the parentheses may
      // hold spaces or parentheses.
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      pid_t parent = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid_ &&
          state != 'Z')
        return true;
    }
    return false;
  }

  // The value of a W3C command in the session.
  nlohmann::json command(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object()) {
    return call(method, "/session/" + session_ + path, body);
  }
  nlohmann::json script(const std::string& source,
                        const nlohmann::json& args = nlohmann::json::array()) {
    return command("POST", "/execute/sync", {{"script", source}, {"args", args}});
  }
  // `source` ends by calling done(value).
  nlohmann::json async_script(const std::string& source,
                              const nlohmann::json& args = nlohmann::json::array()) {
    // The async endpoint passes its completion callback as the last argument, and this binds it as
    // done.
    return command(
        "POST", "/execute/async",
        {{"script", "const done = arguments[arguments.length - 1];\n" + source}, {"args", args}});
  }
  // {"ok": result} or {"err": rejection} of window.__QUORVEL__.invoke(name, args).
  nlohmann::json invoke(const std::string& name,
                        const nlohmann::json& args = nlohmann::json::object()) {
    // The name and arguments travel as arguments[0] and [1]. An undefined result is mapped to null
    // because JSON cannot represent undefined.
    return async_script(
        "window.__QUORVEL__.invoke(arguments[0], arguments[1]).then("
        "r => done({ok: r === undefined ? null : r}), e => done({err: e}));",
        {name, args});
  }

 private:
  // Binding to port 0 lets the kernel choose a free port, which is read back and then released for
  // the driver.
  static int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }

  nlohmann::json call(const std::string& method, const std::string& path,
                      const nlohmann::json& body) {
    long status = 0;
    std::string text;
    // GET is sent with no body. A transport failure, a body that is not JSON, a missing value
    // field, or a status other than 200 each throw with the raw text.
    if (!request(method, path, method == "GET" ? "" : body.dump(), &status, &text))
      throw std::runtime_error("no answer from WebKitWebDriver for " + path);
    auto answer = nlohmann::json::parse(text, nullptr, false);
    if (answer.is_discarded() || !answer.contains("value"))
      throw std::runtime_error("bad answer for " + path + ": " + text);
    if (status != 200) throw std::runtime_error("WebDriver error for " + path + ": " + text);
    return answer["value"];
  }

  bool request(const std::string& method, const std::string& path, const std::string& body,
               long* status, std::string* out = nullptr) {
    // Each request uses a fresh easy handle and is freed before returning. NOPROXY "*" keeps proxy
    // settings away from the loopback driver, and each request may take up to 120 s.
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    std::string received;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method != "GET") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
          static_cast<std::string*>(u)->append(p, s * n);
          return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    CURLcode rc = curl_easy_perform(curl);
    // The status is read even when the transfer failed, in which case it is left as 0.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (out) *out = received;
    return rc == CURLE_OK;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string session_;
};

}  // namespace quorvel::testing
