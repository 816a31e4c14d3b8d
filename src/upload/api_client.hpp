// The back end's desktop API as the upload side calls it, over one HttpClient
// per client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/app_handle.hpp"
#include "upload/http_client.hpp"
#include "upload/upload_job.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::upload {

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

// The refresh request alone: nothing but its answer changes.
struct RedeemedTokens {
  std::string accessToken;
  std::optional<std::string> refreshToken;
  std::optional<std::int64_t> expiresAt;
};
// A refusal (any status outside 2xx) is "Session expired. Sign in again."
// followed by the status in brackets: "… (401 Unauthorized)".
Result<RedeemedTokens> redeem_refresh_token(HttpClient& http, const std::string& api_base,
                                            const std::string& refresh_token);

// New tokens for the client on a 401. A client beside a slot asks the token
// owner (token_owner.hpp); one without a slot, or beside a slot that has
// never held a session, has no lineage and redeems for itself.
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
