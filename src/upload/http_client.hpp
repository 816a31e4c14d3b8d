// A blocking HTTP client over libcurl, shared by the back-end calls and the
// Drive upload.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace quorvel::upload {

inline constexpr long HTTP_TIMEOUT_SECS = 1800;

struct HttpAnswer {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // The client's text when the head arrived but the body could not be read;
  // `body` is then empty.
  std::optional<std::string> body_error;
  // Case-insensitive lookup of the final answer's header.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
  std::string method;  // GET, POST, PUT
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string_view> body;
};

// A blocking HTTP client: one libcurl easy handle (so one connection cache),
// certificate checks against the system store, proxies from the environment,
// no redirects followed, each POST on a new connection so that it is sent
// once. `timeout_secs` bounds sending the request with the wait for the
// answer's head, and again the reading of its body.
class HttpClient {
 public:
  static Result<std::unique_ptr<HttpClient>> create(long timeout_secs = HTTP_TIMEOUT_SECS);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A failure is the client's own text (connection, time-out, URL).
  Result<HttpAnswer> send(const HttpRequest& request);

 private:
  explicit HttpClient(void* handle, long timeout_secs);
  void* handle_;
  long timeout_secs_;
};

// "404 Not Found"; "<unknown status code>" stands for an unregistered phrase.
std::string status_text(long status);

// Parses a body as one JSON value, or the client's decoding error text.
Result<nlohmann::json> decode_json_body(const std::string& body);
Result<nlohmann::json> decode_json_body(const HttpAnswer& answer);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace quorvel::upload
