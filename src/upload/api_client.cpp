#include "upload/api_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace quorvel::upload {

namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// One transfer's bookkeeping for the callbacks.
struct Transfer {
  HttpAnswer answer;
  long timeout_secs = HTTP_TIMEOUT_SECS;
  Clock::time_point phase_start;
  long status = 0;
  bool head_done = false;
  bool timed_out = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue, say) starts a fresh header set.
    t.answer.headers.clear();
    auto sp = line.find(' ');
    t.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    if (t.status >= 200) {
      // The head of the final answer is in: reading the body gets its own limit.
      t.head_done = true;
      t.phase_start = Clock::now();
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t.answer.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->answer.body.append(data, size * n);
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (Clock::now() - t.phase_start > std::chrono::seconds(t.timeout_secs)) {
    t.timed_out = true;
    return 1;
  }
  return 0;
}

const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

// ---------------------------------------------------------------- HTTP

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

Result<std::unique_ptr<HttpClient>> HttpClient::create(long timeout_secs) {
  global_init_once();
  CURL* h = curl_easy_init();
  if (!h) return err("failed to create the HTTP client");
  return std::unique_ptr<HttpClient>(new HttpClient(h, timeout_secs));
}

HttpClient::HttpClient(void* handle, long timeout_secs) : handle_(handle), timeout_secs_(timeout_secs) {}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

Result<HttpAnswer> HttpClient::send(const HttpRequest& request) {
  CURL* h = static_cast<CURL*>(handle_);
  // Reset keeps the connection cache; the options are set again below.
  curl_easy_reset(h);
  Transfer t;
  t.timeout_secs = timeout_secs_;
  t.phase_start = Clock::now();
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Upload URLs and the API base come from outside: a file:// or ftp:// URL
  // must not turn a PUT into a write to a local file or another service.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    std::string_view body = request.body.value_or(std::string_view());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data() ? body.data() : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_slist* headers = nullptr;
  for (auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  // libcurl would add "Expect: 100-continue" to bodies over 1 MiB: a round
  // trip per Drive chunk, and a stall behind servers that ignore it.
  if (request.method != "GET") headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    std::string message = t.timed_out ? std::string("operation timed out") : curl_easy_strerror(rc);
    if (!t.timed_out && errbuf[0]) message += std::string(": ") + text::lossy_utf8(errbuf);
    if (!t.head_done) return err(std::move(message));
    // The answer's head arrived but its body did not.
    t.answer.status = t.status;
    t.answer.body.clear();
    t.answer.body_error = message;
  } else {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.answer.status);
  }
  return std::move(t.answer);
}

std::string status_text(long status) {
  const char* phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

Result<nlohmann::json> decode_json_body(const HttpAnswer& answer) {
  if (answer.body_error) return err("error decoding response body: " + *answer.body_error);
  return decode_json_body(answer.body);
}

Result<nlohmann::json> decode_json_body(const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes the bytes it stopped at, which need not be UTF-8.
    return err("error decoding response body: " + text::lossy_utf8(e.what()));
  }
}

ClientClock client_clock(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  long offset_minutes = -(local.tm_gmtoff) / 60;  // truncates toward zero
  return {date, std::to_string(local.tm_hour * 60 + local.tm_min), std::to_string(offset_minutes)};
}

// ---------------------------------------------------------------- back end

std::string trimmed_api_base(const std::string& api_base) {
  std::string base = api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Result<ApiClient> open_api_client(UploadSession session, std::optional<shell::AppHandle> app,
                                  std::shared_ptr<UploadSessionSlot> slot) {
  auto http = HttpClient::create();
  if (!http) return std::move(http).take_error();
  ApiClient client;
  client.app = std::move(app);
  client.session = std::move(session);
  client.http = std::move(http).value();
  client.slot = std::move(slot);
  return client;
}

HttpRequest& api_headers(const ApiClient& client, HttpRequest& request) {
  ClientClock clock = client_clock(std::chrono::system_clock::now());
  request.headers.push_back("Authorization: Bearer " + client.session.accessToken);
  request.headers.push_back("X-Client-Local-Date: " + clock.local_date);
  request.headers.push_back("X-Client-Local-Minutes: " + clock.local_minutes);
  request.headers.push_back("X-Client-Timezone-Offset: " + clock.timezone_offset);
  return request;
}

std::string api_error_text(std::string_view body) {
  auto parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    auto it = parsed.find("error");
    if (it != parsed.end() && it->is_string()) return it->get<std::string>();
  }
  if (!body.empty()) return text::utf8_prefix(body, 300);
  return "Request failed";
}

namespace {

const char* kJsonContentType = "Content-Type: application/json";

struct ApiCall {
  std::string method;
  std::string url;
  std::optional<std::string> body;  // JSON text
};

HttpRequest build(const ApiClient& client, const ApiCall& call) {
  HttpRequest request{call.method, call.url, {}, std::nullopt};
  api_headers(client, request);
  if (call.body) {
    request.headers.push_back(kJsonContentType);
    request.body = *call.body;
  }
  return request;
}

// Sends with the 401 refresh-and-repeat rule; a success is the 2xx answer.
Result<HttpAnswer> send_api(ApiClient& client, const ApiCall& call) {
  auto answer = client.http->send(build(client, call));
  if (!answer) return answer;
  if (answer->status == 401) {
    if (auto refreshed = refresh_session(client); !refreshed) return std::move(refreshed).take_error();
    answer = client.http->send(build(client, call));
    if (!answer) return answer;
  }
  if (!is_success(answer->status)) return err(api_error_text(answer->body));
  return answer;
}

std::string url_for(const ApiClient& client, std::string_view path) {
  return trimmed_api_base(client.session.apiBase) + "/api/desktop/" + std::string(path);
}

// A recording id names one path segment: "/", "?", "#" or ".." in it must
// not reach another route. Ids of letters, digits, "-", "_" and "~" (UUIDs)
// stay as they are.
std::string path_segment(std::string_view id) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string recording_url(const ApiClient& client, const std::string& recording_id, std::string_view action) {
  return url_for(client, "recordings/" + path_segment(recording_id) + "/" + std::string(action));
}

nlohmann::json optional_text(const std::optional<std::string>& v) {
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
  return err(missing);
}

}  // namespace

Status refresh_session(ApiClient& client) {
  nlohmann::json body = {{"refreshToken", client.session.refreshToken}};
  HttpRequest request{"POST", url_for(client, "auth/refresh"), {kJsonContentType}, std::nullopt};
  std::string text = body.dump();
  request.body = text;
  auto answer = client.http->send(request);
  if (!answer) return std::move(answer).take_error();
  if (!is_success(answer->status)) return err("Session expired. Sign in again.");
  auto parsed = decode_json_body(*answer);
  if (!parsed) return std::move(parsed).take_error();
  if (!parsed->is_object()) return err("Invalid refresh response");
  auto access = parsed->find("accessToken");
  if (access == parsed->end() || !access->is_string()) return err("Invalid refresh response");
  client.session.accessToken = access->get<std::string>();
  auto refresh = parsed->find("refreshToken");
  if (refresh != parsed->end() && refresh->is_string())
    client.session.refreshToken = refresh->get<std::string>();
  if (client.slot) write_upload_session(*client.slot, client.session);
  if (client.app && *client.app) {
    nlohmann::json payload = {{"accessToken", client.session.accessToken},
                              {"refreshToken", client.session.refreshToken}};
    try {
      client.app->emit("session://tokens-refreshed", payload);
    } catch (...) {
    }
  }
  return {};
}

Result<std::string> create_recording(ApiClient& client, const UploadJob& job) {
  nlohmann::json body = {
      {"desktopJobId", job.id},          {"durationSeconds", job.durationSeconds},
      {"endedAt", job.endedAt},          {"fileSizeBytes", job.fileSizeBytes},
      {"shiftId", optional_text(job.shiftId)}, {"startedAt", job.startedAt},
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
      {"desktopJobId", job.id},         {"durationSeconds", job.durationSeconds},
      {"endedAt", job.endedAt},         {"fileSizeBytes", job.fileSizeBytes},
      {"segmentIndex", segment_index},  {"shiftId", optional_text(job.shiftId)},
      {"startedAt", job.startedAt},
  };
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
  if (!answer) return std::move(answer).take_error();
  return {};
}

Result<VerifyUploadResult> verify_upload(ApiClient& client, const std::string& recording_id) {
  auto answer = client.http->send(
      build(client, {"GET", recording_url(client, recording_id, "verify-upload"), {}}));
  if (!answer) return std::move(answer).take_error();
  if (answer->status == 401) return err("401 unauthorized");
  if (!is_success(answer->status)) return err("Verify failed (" + status_text(answer->status) + ")");
  auto parsed = decode_json_body(*answer);
  if (!parsed) return std::move(parsed).take_error();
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
    if (url != parsed->end() && url->is_string()) return url->get<std::string>();
  }
  return err("No upload URL returned");
}

Status finalize_remote_recording(ApiClient& client, const std::string& recording_id,
                                 const std::string& drive_file_id, std::uint64_t file_size_bytes,
                                 std::uint64_t duration_seconds) {
  nlohmann::json body = {{"driveFileId", drive_file_id},
                         {"durationSeconds", duration_seconds},
                         {"fileSizeBytes", file_size_bytes}};
  auto answer = send_api(
      client, {"POST", recording_url(client, recording_id, "finalize"), body.dump()});
  if (!answer) return std::move(answer).take_error();
  return {};
}

}  // namespace quorvel::upload
