// The Windows build's development back end: a Linux process, as on Linux,
// which the test asks tests/dev-backend/launcher.js for (Wine cannot start
// or stop Linux processes; tests/support/with-dev-backends runs the
// launcher), and whose control API it talks to through WinHTTP.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::testing {

// The reply a control request returned; json() throws nlohmann's parse error when the body is not
// JSON, an empty body included, so callers use it only where the back end answers with JSON.
struct HttpReply {
  long status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// One request to 127.0.0.1:`port`, never through a proxy.
inline HttpReply loopback_request(int port, const wchar_t* method, const std::string& path,
                                  const std::string* body) {
  // Throws at once and never returns; the error number is read from GetLastError when it is
  // called, so the caller must leave or restore the failing step's last error first.
  auto fail = [&](const char* step) {
    throw std::runtime_error(std::string("control request failed at ") + step + ": error " +
                             std::to_string(GetLastError()));
  };
  // A new session is opened for every request and closed before returning; no handle outlives the
  // call, so requests share no connection.
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  // Thrown before any other handle exists, so nothing is left open.
  if (!session) fail("open");
  // A failed connect does not throw here: request stays null, ok becomes false, and the shared
  // cleanup below closes what was made and throws "send".
  HINTERNET connection = WinHttpConnect(session, L"127.0.0.1", static_cast<INTERNET_PORT>(port), 0);
  const std::wstring wide_path(path.begin(), path.end());
  // The path is widened byte by byte, so only ASCII paths arrive unchanged; ESCAPE_DISABLE sends
  // it as written, without WinHTTP escaping it, so percent-encoded segments are not encoded again.
  HINTERNET request =
      connection
          ? WinHttpOpenRequest(connection, method, wide_path.c_str(), nullptr, WINHTTP_NO_REFERER,
                               WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_ESCAPE_DISABLE)
          : nullptr;
  HttpReply reply;
  bool ok = request != nullptr;
  // Sent on every method, bodiless GET and DELETE too; the length -1 tells WinHTTP the header
  // string ends at its terminator.
  const wchar_t* headers = L"Content-Type: application/json\r\n";
  // The whole body goes out with the send as both the data and the total length, so no separate
  // write step is needed; a null body sends zero bytes.
  ok = ok && WinHttpSendRequest(request, headers, static_cast<DWORD>(-1),
                                body ? const_cast<char*>(body->data()) : nullptr,
                                body ? static_cast<DWORD>(body->size()) : 0,
                                body ? static_cast<DWORD>(body->size()) : 0, 0);
  ok = ok && WinHttpReceiveResponse(request, nullptr);
  if (ok) {
    // When the status query fails, status keeps 0 and so does reply.status.
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    reply.status = static_cast<long>(status);
    char buffer[65536];
    DWORD n = 0;
    // Ends when a read returns zero bytes, the end of the body, or fails; a failed read leaves ok
    // false, so the reply is dropped and the call throws.
    while ((ok = WinHttpReadData(request, buffer, sizeof buffer, &n)) && n > 0)
      reply.body.append(buffer, n);
  }
  // Taken before the handles are closed, since closing can change the last error; SetLastError
  // puts it back for fail to read.
  const DWORD error = GetLastError();
  if (request) WinHttpCloseHandle(request);
  if (connection) WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
  // Every failing step after opening, connect and receive included, is reported as "send".
  if (!ok) {
    SetLastError(error);
    fail("send");
  }
  return reply;
}

// The launcher's loopback port, from QUORVEL_DEV_BACKEND_LAUNCHER ("127.0.0.1:PORT").
inline int launcher_port() {
  const char* launcher = std::getenv("QUORVEL_DEV_BACKEND_LAUNCHER");
  const std::string text = launcher ? launcher : "";
  const auto colon = text.rfind(':');
  if (colon == std::string::npos)
    throw std::runtime_error(
        "no QUORVEL_DEV_BACKEND_LAUNCHER: run under tests/support/with-dev-backends");
  return std::stoi(text.substr(colon + 1));
}

// A Linux process the launcher started for this test (`kind` "backends" or
// "proxies"), stopped when this goes.
class LauncherChild {
 public:
  // Posts the options to "/backends" or "/proxies"; anything but 200 throws with the launcher's
  // text, and an answer without a numeric id or port throws when it is converted to int.
  explicit LauncherChild(const char* kind, const nlohmann::json& options = nlohmann::json::object())
      : kind_(kind) {
    const std::string body = options.dump();
    auto reply = loopback_request(launcher_port(), L"POST", "/" + kind_, &body);
    if (reply.status != 200) throw std::runtime_error("the launcher refused: " + reply.body);
    auto answer = reply.json();
    id_ = answer["id"];
    port_ = answer["port"];
  }
  ~LauncherChild() { stop(); }
  LauncherChild(const LauncherChild&) = delete;
  LauncherChild& operator=(const LauncherChild&) = delete;

  int port() const { return port_; }
  void stop() {
    // Stopping twice sends one DELETE: id_ becomes -1 after the first. The DELETE's status is not
    // checked.
    if (id_ <= 0) return;
    loopback_request(launcher_port(), L"DELETE", "/" + kind_ + "/" + std::to_string(id_), nullptr);
    id_ = -1;
  }

 private:
  std::string kind_;
  int id_ = -1;
  int port_ = 0;
};

class DevBackend {
 public:
  // Https: the test authority's certificate for 127.0.0.1
  // (tests/dev-backend/tls), which no system trusts; only base() is of use.
  enum class Scheme { Http, Https };
  // child_ is built in the initializer, so the launcher has started the back end, with or without
  // TLS, before the proxy variables are set.
  explicit DevBackend(Scheme scheme = Scheme::Http)
      : scheme_(scheme), child_("backends", {{"tls", scheme == Scheme::Https}}) {
    // The clients under test take proxies from the environment; loopback
    // must not go through one.
    if (!std::getenv("no_proxy")) _putenv_s("no_proxy", "127.0.0.1,localhost");
    if (!std::getenv("NO_PROXY")) _putenv_s("NO_PROXY", "127.0.0.1,localhost");
  }
  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

  int port() const { return child_.port(); }
  std::string base() const {
    return std::string(scheme_ == Scheme::Https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port());
  }

  // These go straight to the back end's own port, not through the launcher.
  HttpReply get(const std::string& path) const {
    return loopback_request(port(), L"GET", path, nullptr);
  }
  HttpReply del(const std::string& path) const {
    return loopback_request(port(), L"DELETE", path, nullptr);
  }
  HttpReply post(const std::string& path, const nlohmann::json& body) const {
    const std::string text = body.dump();
    return loopback_request(port(), L"POST", path, &text);
  }

  // The reply is not checked here, unlike fault(), which throws on anything but 200.
  void reset() const { post("/__control/reset", nlohmann::json::object()); }
  void fault(const nlohmann::json& f) const {
    auto r = post("/__control/faults", f);
    if (r.status != 200) throw std::runtime_error("fault refused: " + r.body);
  }
  nlohmann::json requests() const { return get("/__control/requests").json(); }
  std::vector<nlohmann::json> requests_to(const std::string& prefix) const {
    std::vector<nlohmann::json> out;
    // rfind(prefix, 0) == 0 is a starts-with test, so "/api/desktop/recordings" also matches
    // ".../rec-0001/stage"; every recorded entry needs a string "path" or get throws.
    for (auto& r : requests())
      if (r["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
  std::string file_bytes(const std::string& file_id) const {
    auto r = get("/__control/files/" + file_id);
    if (r.status != 200) throw std::runtime_error("no file " + file_id + ": " + r.body);
    return r.body;
  }
  std::string new_drive_session() const {
    // Throws when the answer is not JSON or has no string "uploadUrl".
    return post("/__control/drive-sessions", nlohmann::json::object()).json()["uploadUrl"];
  }

  // Ends the back end before this object goes; child_'s destructor then sends nothing.
  void stop() { child_.stop(); }

 private:
  Scheme scheme_;
  LauncherChild child_;
};

}  // namespace quorvel::testing
