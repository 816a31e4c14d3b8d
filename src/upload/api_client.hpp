// The back end's desktop API as the upload side calls it, over one blocking
// libcurl handle per client. Also the HTTP pieces the Drive upload shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "shell/app_handle.hpp"
#include "upload/upload_job.hpp"
#include "upload/upload_session.hpp"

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
// no redirects followed. `timeout_secs` bounds sending the request with the
// wait for the answer's head, and again the reading of its body.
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

struct ClientClock {
  std::string local_date;       // %Y-%m-%d
  std::string local_minutes;    // 0..1439
  std::string timezone_offset;  // minutes of UTC minus local time
};
ClientClock client_clock(std::chrono::system_clock::time_point now);

struct VerifyUploadResult {
  std::optional<std::string> driveFileId;
  bool needsUpload = true;
  bool needsFinalize = true;
};

// The context of one job run or one segment registration; one thread only.
struct ApiClient {
  std::optional<shell::AppHandle> app;
  UploadSession session;
  std::unique_ptr<HttpClient> http;
  std::shared_ptr<UploadSessionSlot> slot;
};

Result<ApiClient> open_api_client(UploadSession session, std::optional<shell::AppHandle> app,
                                  std::shared_ptr<UploadSessionSlot> slot);

// Adds Authorization and the three local-clock headers.
HttpRequest& api_headers(const ApiClient& client, HttpRequest& request);

std::string api_error_text(std::string_view body);

Status refresh_session(ApiClient& client);
Result<std::string> create_recording(ApiClient& client, const UploadJob& job);
Result<std::string> register_segment(ApiClient& client, const UploadJob& job,
                                     std::uint32_t segment_index,
                                     const std::optional<std::string>& session_recording_id);
Status stage_recording(ApiClient& client, const std::string& recording_id, const UploadJob& job);
Result<VerifyUploadResult> verify_upload(ApiClient& client, const std::string& recording_id);
Result<std::string> request_upload_session(ApiClient& client, const std::string& recording_id,
                                           const UploadJob& job);
Status finalize_remote_recording(ApiClient& client, const std::string& recording_id,
                                 const std::string& drive_file_id, std::uint64_t file_size_bytes,
                                 std::uint64_t duration_seconds);

// The base URL without its trailing "/" characters.
std::string trimmed_api_base(const std::string& api_base);

}  // namespace quorvel::upload
