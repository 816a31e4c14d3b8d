// The Linux body of the HTTP transport: one libcurl easy handle, so one
// connection cache.
#include "platform/http_transport.hpp"

#include <curl/curl.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/text.hpp"

namespace quorvel::platform {

struct HttpTransport::State {
  CURL* handle = nullptr;
  long timeout_secs = 0;
  ~State() { curl_easy_cleanup(handle); }
};

namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// One transfer's bookkeeping for the callbacks.
struct Transfer {
  HttpAnswer answer;
  std::size_t answer_limit = 0;
  std::string_view upload;  // what is left of a PUT's body
  long timeout_secs = 0;
  Clock::time_point phase_start;
  long status = 0;
  bool head_done = false;
  bool timed_out = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue, say) starts a fresh header set.
    t.answer.headers.clear();
    auto sp = line.find(' ');
    t.status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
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
  auto& t = *static_cast<Transfer*>(user);
  auto& body = t.answer.body;
  if (size * n > t.answer_limit - body.size()) {
    // The rest is not read: ending the transfer closes the connection.
    body.append(data, t.answer_limit - body.size());
    t.answer.body_cut = true;
    return 0;
  }
  body.append(data, size * n);
  return size * n;
}

size_t on_upload(char* buffer, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t piece = std::min(size * n, t.upload.size());
  std::memcpy(buffer, t.upload.data(), piece);
  t.upload.remove_prefix(piece);
  return piece;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (Clock::now() - t.phase_start > std::chrono::seconds(t.timeout_secs)) {
    t.timed_out = true;
    return 1;
  }
  return 0;
}

// One transfer of `request` on `h`, on a new connection when `fresh`.
CURLcode perform(CURL* h, const HttpRequest& request, long timeout_secs, bool fresh, Transfer& t) {
  // Reset keeps the connection cache; the options are set again below.
  curl_easy_reset(h);
  t.answer_limit = request.answer_limit;
  t.timeout_secs = timeout_secs;
  t.phase_start = Clock::now();

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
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
  if (fresh) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl sends a request again on a new connection when a reused one
    // closes before any answer, though the server may have acted on it. A
    // POST goes on a connection of its own, which is never retried: one
    // handshake per back-end call. It is closed after the answer, so the
    // cache holds what it held before.
    if (request.method == "POST" || request.own_connection) {
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    std::string_view body = request.body.value_or(std::string_view());
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data() ? body.data() : "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      // Chunk PUTs keep reusing the connection. Their body comes from a
      // callback that cannot rewind, so the retry on a new connection fails
      // (CURLE_SEND_FAIL_REWIND) once any of it went out: the caller asks
      // Drive what it took rather than sending it twice.
      t.upload = body;
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_upload);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
  curl_slist* headers = nullptr;
  for (auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  // libcurl would add "Expect: 100-continue" to bodies over 1 MiB: a round
  // trip per Drive chunk, and a stall behind servers that ignore it.
  if (request.method != "GET") headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  return rc;
}

}  // namespace

Result<std::unique_ptr<HttpTransport>> HttpTransport::create(long timeout_secs) {
  global_init_once();
  auto state = std::make_unique<State>();
  state->handle = curl_easy_init();
  if (!state->handle) return err("failed to create the HTTP client");
  state->timeout_secs = timeout_secs;
  return std::unique_ptr<HttpTransport>(new HttpTransport(std::move(state)));
}

HttpTransport::HttpTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpTransport::~HttpTransport() = default;

Result<HttpAnswer> HttpTransport::send(const HttpRequest& request) {
  CURL* h = state_->handle;
  // A persistent connection may be closed by the peer at any moment, and a
  // proxy may close one it never said it would (tinyproxy answers HTTP/1.1
  // without "Connection: close", then closes): a GET that finds its reused
  // connection dead before any answer arrived is sent once more on a new
  // connection, which costs nothing but the asking. A PUT is not: the
  // server may have taken its body, and a Drive chunk is followed by a
  // status query instead.
  for (int attempt = 0;; ++attempt) {
    Transfer t;
    const CURLcode rc = perform(h, request, state_->timeout_secs, attempt > 0, t);
    long connects = 1;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    const bool stale =
        connects == 0 && t.status == 0 && !t.timed_out &&
        (rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING);
    if (stale && attempt == 0 && request.method == "GET") continue;
    if (rc == CURLE_WRITE_ERROR && t.answer.body_cut) {
      t.answer.status = t.status;
    } else if (rc != CURLE_OK) {
      // libcurl's detail already holds its summary: the detail alone, else the summary.
      std::string message = t.timed_out ? std::string("operation timed out")
                            : rc == CURLE_SEND_FAIL_REWIND
                                ? std::string("Connection closed before any answer")
                            : t.errbuf[0] ? text::lossy_utf8(t.errbuf)
                                          : std::string(curl_easy_strerror(rc));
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
}

}  // namespace quorvel::platform
