// One blocking HTTP/1.1 connection pool: the operating system's part of the
// upload side's HTTP client (libcurl on Linux, WinHTTP on Windows).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace quorvel::platform {

// The most of an answer's body a request reads unless it says otherwise:
// every answer the program asks for is a small JSON object.
inline constexpr std::size_t kAnswerBodyLimit = 64 * 1024;

struct HttpAnswer {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // The transport's text when the head arrived but the body could not be
  // read; `body` is then empty.
  std::optional<std::string> body_error;
  // The body was longer than the request's limit: `body` holds its first
  // `answer_limit` bytes, the rest was not read and the connection is closed.
  bool body_cut = false;
  // Case-insensitive lookup of the final answer's header.
  std::optional<std::string> header(std::string_view name) const {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      std::size_t i = 0;
      while (i < k.size() && lower(k[i]) == lower(name[i])) ++i;
      if (i == k.size()) return v;
    }
    return std::nullopt;
  }
};

struct HttpRequest {
  std::string method;  // GET, POST, PUT
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string_view> body;
  std::size_t answer_limit = kAnswerBodyLimit;
  // Goes on a new connection that is closed after the answer, as every POST does.
  bool own_connection = false;
};

// Certificates are checked against the system's store, proxies come from
// the environment (http_proxy, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY,
// no_proxy/NO_PROXY), redirects are answers, only http and https are
// spoken, and each POST goes on a new connection of its own so that it is
// sent once. A GET whose kept-alive connection turns out dead before any
// answer is sent again on a new one; any other request then fails, as the
// server may have acted on it. `timeout_secs` bounds sending the request
// with the wait for the answer's head, and again the reading of its body;
// a body is read up to the request's `answer_limit`.
class HttpTransport {
 public:
  static Result<std::unique_ptr<HttpTransport>> create(long timeout_secs);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // A failure is the transport's own text (connection, time-out, URL).
  // Header lines must already be free of line breaks.
  Result<HttpAnswer> send(const HttpRequest& request);

  struct State;

 private:
  explicit HttpTransport(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::platform
