// The blocking HTTP client shared by the back-end calls and the Drive upload.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/http_transport.hpp"

namespace quorvel::upload {

inline constexpr long HTTP_TIMEOUT_SECS = 1800;

using HttpAnswer = platform::HttpAnswer;
using HttpRequest = platform::HttpRequest;

// The operating system's HTTP transport (platform/http_transport.hpp) behind
// the last check of what goes on the wire.
class HttpClient {
 public:
  static Result<std::unique_ptr<HttpClient>> create(long timeout_secs = HTTP_TIMEOUT_SECS);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A failure is the transport's own text (connection, time-out, URL).
  Result<HttpAnswer> send(const HttpRequest& request);

 private:
  explicit HttpClient(std::unique_ptr<platform::HttpTransport> transport);
  std::unique_ptr<platform::HttpTransport> transport_;
};

// "404 Not Found"; "<unknown status code>" stands for an unregistered phrase.
std::string status_text(long status);

// The most characters of a peer's text that go into an error text: what a
// job keeps as its lastError and the page shows stays small.
inline constexpr std::size_t PEER_TEXT_CHARS = 300;

// The first PEER_TEXT_CHARS characters of `bytes`, decoded lossily.
std::string peer_text(std::string_view bytes);

// "the answer's body is longer than {} bytes", for an answer cut at its limit.
std::string body_cut_text(const HttpAnswer& answer);

// Parses a body as one JSON value, or the client's decoding error text.
Result<nlohmann::json> decode_json_body(const std::string& body);
Result<nlohmann::json> decode_json_body(const HttpAnswer& answer);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace quorvel::upload
