/*
 * Wraps the back end's desktop API for the upload side. Each call builds a request with a bearer
 * token and three local-clock headers, then sends it on the client's HttpClient. On a 401 it
 * refreshes the tokens once and repeats the request. Before sending, a client copies the current
 * tokens from its shared slot, so a renewal made by another client applies at once and a
 * signed-out lineage stops it. Refresh goes through the slot's owner when the slot has a lineage;
 * otherwise the client redeems its refresh token directly and emits the new tokens. Recording
 * routes escape the id as a single path segment and read ids or flags from the JSON answers.
 */
#include "upload/api_client.hpp"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/unix_millis.hpp"
#include "platform/local_time.hpp"
#include "upload/token_owner.hpp"

namespace quorvel::upload {

ClientClock client_clock(std::chrono::system_clock::time_point now) {
  auto local = platform::local_time_at(unix_ms_at(now));
  // What an unset calendar gave before: the headers go out either way.
  if (!local) return {"1900-01-00", "0", "0"};
  // utc_offset_seconds is local minus UTC, so the sign flips: UTC+1 (3600) sends "-60" and
  // UTC+5:30 (19800) sends "-330". A remainder of seconds is dropped toward zero, so 3630 also
  // gives -60.
  const std::int64_t offset_minutes = -(local->utc_offset_seconds) / 60;  // truncates toward zero
  // Minutes since local midnight: 14:05 gives 845.
  return {platform::date_text(*local), std::to_string(local->hour * 60 + local->minute),
          std::to_string(offset_minutes)};
}

std::string trimmed_api_base(const std::string& api_base) {
  std::string base = api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Result<ApiClient> open_api_client(UploadSession session, std::optional<shell::AppHandle> app,
                                  std::shared_ptr<UploadSessionSlot> slot) {
  auto http = HttpClient::create();
  // Creating the HttpClient can fail, and then no client is made; its error is returned as it is.
  if (!http) return std::move(http).take_error();
  ApiClient client;
  client.app = std::move(app);
  client.session = std::move(session);
  client.http = std::move(http).value();
  client.slot = std::move(slot);
  return client;
}

HttpRequest& api_headers(const ApiClient& client, HttpRequest& request) {
  // The clock is read once per request so the three headers agree. Because build calls this again,
  // a request repeated after a refresh carries a fresh reading.
  ClientClock clock = client_clock(std::chrono::system_clock::now());
  // The token comes from client.session, so follow_slot must run before build for the newest token
  // to be used.
  request.headers.push_back("Authorization: Bearer " + client.session.accessToken);
  request.headers.push_back("X-Client-Local-Date: " + clock.local_date);
  request.headers.push_back("X-Client-Local-Minutes: " + clock.local_minutes);
  request.headers.push_back("X-Client-Timezone-Offset: " + clock.timezone_offset);
  return request;
}

std::string api_error_text(std::string_view body) {
  // Parsing with exceptions off: malformed JSON yields a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    auto it = parsed.find("error");
    // Cut like any other text of the back end's: it becomes a job's lastError.
    if (it != parsed.end() && it->is_string()) return peer_text(it->get_ref<const std::string&>());
  }
  // A body that is not JSON, or has no string "error", is reported whole through peer_text. An
  // empty body gets the fixed text below.
  if (!body.empty()) return peer_text(body);
  return "Request failed";
}

namespace {

const char* kJsonContentType = "Content-Type: application/json";

// A job's error names a refusal without its status.
std::string refusal_without_status(const std::string& error) {
  // rfind at position 0 is a starts-with test: a refusal followed by " (401 Unauthorized)" is
  // reduced to the bare refusal text.
  return error.rfind(kSessionExpired, 0) == 0 ? kSessionExpired : error;
}

// A slot that has held a session since it was made: its clients follow the lineage.
bool has_lineage(UploadSessionSlot& slot) {
  // The lineage is read under the slot's mutex because other clients' workers write it.
  std::lock_guard lock(slot.mutex);
  return slot.lineage != 0;
}

// Every request goes with the current tokens of its worker's lineage, not
// with the copy the client began with: a renewal by another client counts at
// once, and a client whose worker signed out (or was followed by another)
// sends nothing more. A slot that has never held a session leaves the client
// its own copy.
Status follow_slot(ApiClient& client) {
  // Without a slot the client keeps sending its own copy of the tokens.
  if (!client.slot) return {};
  std::lock_guard lock(client.slot->mutex);
  const auto& held = client.slot->session;
  if (!held) {
    // An empty slot that once held a session means the worker signed out.
    if (client.slot->lineage == 0) return {};
    return err(kNoLongerSignedIn);
  }
  // A different user in the slot means another worker has taken over the slot, so this client
  // stops too.
  if (held->userId != client.session.userId) return err(kNoLongerSignedIn);
  // Only the token pair is taken over; apiBase and userId stay the client's own.
  client.session.accessToken = held->accessToken;
  client.session.refreshToken = held->refreshToken;
  return {};
}

struct ApiCall {
  std::string method;
  std::string url;
  std::optional<std::string> body;  // JSON text
};

HttpRequest build(const ApiClient& client, const ApiCall& call) {
  HttpRequest request{call.method, call.url, {}, std::nullopt};
  api_headers(client, request);
  if (call.body) {
    // Content-Type is added only when there is a body, so a GET carries none.
    request.headers.push_back(kJsonContentType);
    request.body = *call.body;
  }
  return request;
}

// Sends with the 401 refresh-and-repeat rule; a success is the 2xx answer.
Result<HttpAnswer> send_api(ApiClient& client, const ApiCall& call) {
  // The current tokens are taken before the first send, not only after a 401.
  if (auto current = follow_slot(client); !current) return std::move(current).take_error();
  auto answer = client.http->send(build(client, call));
  if (!answer) return answer;
  // Only one refresh and one repeat: a second 401 is not retried and falls through to
  // api_error_text below.
  if (answer->status == 401) {
    if (auto refreshed = refresh_session(client); !refreshed)
      return std::move(refreshed).take_error();
    // Rebuilt rather than resent so the repeat carries the refreshed token.
    answer = client.http->send(build(client, call));
    if (!answer) return answer;
  }
  if (!is_success(answer->status)) return err(api_error_text(answer->body));
  return answer;
}

std::string url_for(const ApiClient& client, std::string_view path) {
  // With apiBase "base/" and path "recordings" this gives "base/api/desktop/recordings".
  return trimmed_api_base(client.session.apiBase) + "/api/desktop/" + std::string(path);
}

// A recording id names one path segment: "/", "?", "#" or ".." in it must
// not reach another route. Ids of letters, digits, "-", "_" and "~" (UUIDs)
// stay as they are.
std::string path_segment(std::string_view id) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble then low nibble as uppercase hex: '/' (0x2F) becomes "%2F", and ".." becomes
      // "%2E%2E".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string recording_url(const ApiClient& client, const std::string& recording_id,
                          std::string_view action) {
  // An id of "a/b" with action "stage" gives ".../recordings/a%2Fb/stage". An empty id leaves an
  // empty segment between the slashes.
  return url_for(client, "recordings/" + path_segment(recording_id) + "/" + std::string(action));
}

nlohmann::json optional_text(const std::optional<std::string>& v) {
  // An absent value is sent as JSON null; the key is kept, not left out.
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

Result<std::string> recording_id_of(const HttpAnswer& answer, const char* missing) {
  auto body = decode_json_body(answer);
  if (!body) return std::move(body).take_error();
  if (body->is_object()) {
    auto rec = body->find("recording");
    if (rec != body->end() && rec->is_object()) {
      auto id = rec->find("id");
      if (id != rec->end() && id->is_string()) return id->get<std::string>();
    }
  }
  // A body without recording.id as a string fails with the caller's own message.
  return err(missing);
}

}  // namespace

Result<RedeemedTokens> redeem_refresh_token(HttpClient& http, const std::string& api_base,
                                            const std::string& refresh_token) {
  nlohmann::json body = {{"refreshToken", refresh_token}};
  // This request bypasses api_headers and send_api: it carries no Authorization or clock headers
  // and gets no 401 repeat.
  HttpRequest request{
      "POST", trimmed_api_base(api_base) + "/api/desktop/auth/refresh", {kJsonContentType}, {}};
  std::string text = body.dump();
  request.body = text;
  auto answer = http.send(request);
  if (!answer) return std::move(answer).take_error();
  if (!is_success(answer->status))
    return err(std::string(kSessionExpired) + " (" + status_text(answer->status) + ")");
  auto parsed = decode_json_body(*answer);
  if (!parsed) return std::move(parsed).take_error();
  if (!parsed->is_object()) return err("Invalid refresh response");
  auto access = parsed->find("accessToken");
  if (access == parsed->end() || !access->is_string()) return err("Invalid refresh response");
  // The token goes into every later Authorization header.
  if (!text::is_header_safe(access->get_ref<const std::string&>()))
    return err("Invalid refresh response");
  RedeemedTokens redeemed;
  redeemed.accessToken = access->get<std::string>();
  // A missing refresh token leaves the field empty, and refresh_session then keeps the old one.
  auto refresh = parsed->find("refreshToken");
  if (refresh != parsed->end() && refresh->is_string())
    redeemed.refreshToken = refresh->get<std::string>();
  auto expires = parsed->find("expiresAt");
  // expiresAt is kept only when it is an integer that fits in int64; floats, strings and unsigned
  // values above the int64 maximum leave it unset.
  if (expires != parsed->end() && expires->is_number_integer() &&
      !(expires->is_number_unsigned() &&
        expires->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
    redeemed.expiresAt = expires->get<std::int64_t>();
  return redeemed;
}

Status refresh_session(ApiClient& client) {
  // A client whose slot has a lineage asks the slot's owner, so clients sharing a slot do not each
  // redeem the same refresh token.
  if (client.slot && has_lineage(*client.slot)) {
    auto renewed =
        renew_session(*client.slot, client.session.refreshToken, *client.http, client.app);
    if (!renewed) return err(refusal_without_status(renewed.error()));
    client.session.accessToken = std::move(renewed->accessToken);
    client.session.refreshToken = std::move(renewed->refreshToken);
    return {};
  }
  auto redeemed =
      redeem_refresh_token(*client.http, client.session.apiBase, client.session.refreshToken);
  if (!redeemed) return err(refusal_without_status(redeemed.error()));
  // The renewal carries the refresh token that was redeemed alongside the new pair and its expiry.
  RenewedTokens renewal{client.session.userId, client.session.refreshToken, redeemed->accessToken,
                        redeemed->refreshToken.value_or(client.session.refreshToken),
                        redeemed->expiresAt};
  client.session.accessToken = renewal.accessToken;
  client.session.refreshToken = renewal.refreshToken;
  // The new tokens are reported to the app, which may be absent.
  emit_tokens_refreshed(client.app, renewal);
  return {};
}

Result<std::string> create_recording(ApiClient& client, const UploadJob& job) {
  // shiftId is sent as null when the job has none.
  nlohmann::json body = {
      {"desktopJobId", job.id},
      {"durationSeconds", job.durationSeconds},
      {"endedAt", job.endedAt},
      {"fileSizeBytes", job.fileSizeBytes},
      {"shiftId", optional_text(job.shiftId)},
      {"startedAt", job.startedAt},
      {"title", job.label},
  };
  auto answer = send_api(client, {"POST", url_for(client, "recordings"), body.dump()});
  if (!answer) return std::move(answer).take_error();
  return recording_id_of(*answer, "Create recording returned no id");
}

Result<std::string> register_segment(ApiClient& client, const UploadJob& job,
                                     std::uint32_t segment_index,
                                     const std::optional<std::string>& session_recording_id) {
  nlohmann::json body = {
      {"desktopJobId", job.id},        {"durationSeconds", job.durationSeconds},
      {"endedAt", job.endedAt},        {"fileSizeBytes", job.fileSizeBytes},
      {"segmentIndex", segment_index}, {"shiftId", optional_text(job.shiftId)},
      {"startedAt", job.startedAt},
  };
  // sessionRecordingId is added only when given, so a request without one has no such key.
  if (session_recording_id) body["sessionRecordingId"] = *session_recording_id;
  auto answer =
      send_api(client, {"POST", url_for(client, "recordings/register-segment"), body.dump()});
  if (!answer) return std::move(answer).take_error();
  return recording_id_of(*answer, "Register segment returned no id");
}

Status stage_recording(ApiClient& client, const std::string& recording_id, const UploadJob& job) {
  nlohmann::json body = {{"durationSeconds", job.durationSeconds},
                         {"endedAt", job.endedAt},
                         {"fileSizeBytes", job.fileSizeBytes}};
  auto answer =
      send_api(client, {"POST", recording_url(client, recording_id, "stage"), body.dump()});
  // The answer's body is not read: any 2xx, including one after a refresh, counts as staged.
  if (!answer) return std::move(answer).take_error();
  return {};
}

Result<VerifyUploadResult> verify_upload(ApiClient& client, const std::string& recording_id) {
  // This call does not use send_api: a 401 gets no refresh and returns a fixed error, and other
  // refusals name their status instead of the body's error.
  if (auto current = follow_slot(client); !current) return std::move(current).take_error();
  auto answer = client.http->send(
      build(client, {"GET", recording_url(client, recording_id, "verify-upload"), {}}));
  if (!answer) return std::move(answer).take_error();
  if (answer->status == 401) return err("401 unauthorized");
  if (!is_success(answer->status))
    return err("Verify failed (" + status_text(answer->status) + ")");
  auto parsed = decode_json_body(*answer);
  if (!parsed) return std::move(parsed).take_error();
  // needsUpload and needsFinalize default to true, so a non-object body or a missing or mistyped
  // field means both are still needed.
  VerifyUploadResult result;
  if (parsed->is_object()) {
    auto up = parsed->find("needsUpload");
    if (up != parsed->end() && up->is_boolean()) result.needsUpload = up->get<bool>();
    auto fin = parsed->find("needsFinalize");
    if (fin != parsed->end() && fin->is_boolean()) result.needsFinalize = fin->get<bool>();
    auto id = parsed->find("driveFileId");
    if (id != parsed->end() && id->is_string()) result.driveFileId = id->get<std::string>();
  }
  return result;
}

Result<std::string> request_upload_session(ApiClient& client, const std::string& recording_id,
                                           const UploadJob& job) {
  // The file name uses the recording id exactly as given, not the escaped path segment.
  nlohmann::json body = {{"fileName", "quorvel-" + recording_id + ".mp4"},
                         {"fileSize", job.fileSizeBytes},
                         {"mimeType", job.mimeType}};
  auto answer = send_api(
      client, {"POST", recording_url(client, recording_id, "upload-session"), body.dump()});
  if (!answer) return std::move(answer).take_error();
  auto parsed = decode_json_body(*answer);
  if (!parsed) return std::move(parsed).take_error();
  if (parsed->is_object()) {
    auto url = parsed->find("uploadUrl");
    if (url != parsed->end() && url->is_string()) {
      // The address of every later chunk request.
      auto text = url->get<std::string>();
      // The URL is checked because it becomes the address of every later chunk request.
      if (auto safe = text::check_header_value("upload URL", text); !safe)
        return std::move(safe).take_error();
      return text;
    }
  }
  return err("No upload URL returned");
}

Status finalize_remote_recording(ApiClient& client, const std::string& recording_id,
                                 const std::string& drive_file_id, std::uint64_t file_size_bytes,
                                 std::uint64_t duration_seconds) {
  nlohmann::json body = {{"driveFileId", drive_file_id},
                         {"durationSeconds", duration_seconds},
                         {"fileSizeBytes", file_size_bytes}};
  auto answer =
      send_api(client, {"POST", recording_url(client, recording_id, "finalize"), body.dump()});
  if (!answer) return std::move(answer).take_error();
  // Like stage, any 2xx counts as finalized, and the body is ignored.
  return {};
}

}  // namespace quorvel::upload
