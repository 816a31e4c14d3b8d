// The Windows body of the HTTP transport: WinHTTP, which every Windows has,
// speaks TLS through Schannel and checks certificates against the system's
// store, as the worker's other programs do.
#include "platform/http_transport.hpp"

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.hpp"

namespace quorvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::string> environment(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got);
  return narrow(value);
}

// An IPv4 address in dotted form, as its 32 bits.
std::optional<std::uint32_t> ipv4(std::string_view s) {
  std::uint32_t out = 0;
  int parts = 0;
  while (parts < 4) {
    std::uint32_t part = 0;
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9' && digits < 3)
      part = part * 10 + static_cast<std::uint32_t>(s[digits++] - '0');
    if (digits == 0 || part > 255) return std::nullopt;
    out = out << 8 | part;
    s.remove_prefix(digits);
    if (++parts < 4) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  return s.empty() ? std::optional(out) : std::nullopt;
}

// Whether `host` is excluded from proxying by a no_proxy list: "*" alone
// excludes every host; an entry names a host and its subdomains (a leading
// "." is the same entry), an address, or an IPv4 range in CIDR form.
bool excluded_by(std::string_view host, std::string_view list) {
  if (trim(list) == "*") return true;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const auto address = ipv4(host);
  while (!list.empty()) {
    const std::size_t end = list.find_first_of(", ");
    std::string_view entry = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
      const auto net = ipv4(entry.substr(0, slash));
      const std::string bits_text(entry.substr(slash + 1));
      const int bits = bits_text.empty() ? -1 : std::atoi(bits_text.c_str());
      if (!address || !net || bits < 0 || bits > 32) continue;
      const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
      if ((*address & mask) == (*net & mask)) return true;
      continue;
    }
    if (entry.front() == '.') entry.remove_prefix(1);
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (iequals(host, entry)) return true;
    if (!address && host.size() > entry.size() &&
        iequals(host.substr(host.size() - entry.size()), entry) &&
        host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

// The proxy for a URL of `scheme` to `host`, from the environment as the
// Linux body's libcurl reads it: no_proxy/NO_PROXY first, then
// {scheme}_proxy (http_proxy has no upper-case form, which a web server's
// CGI could set from a request header), then all_proxy/ALL_PROXY. The
// proxy is "host:port" (an http proxy; port 1080 when none is given), or
// empty for a direct connection.
Result<std::wstring> proxy_for(std::string_view scheme, std::string_view host) {
  auto no_proxy = environment(L"no_proxy");
  if (!no_proxy) no_proxy = environment(L"NO_PROXY");
  if (no_proxy && excluded_by(host, *no_proxy)) return std::wstring();
  std::optional<std::string> proxy;
  if (scheme == "https") {
    proxy = environment(L"https_proxy");
    if (!proxy) proxy = environment(L"HTTPS_PROXY");
  } else {
    proxy = environment(L"http_proxy");
  }
  if (!proxy) proxy = environment(L"all_proxy");
  if (!proxy) proxy = environment(L"ALL_PROXY");
  if (!proxy || proxy->empty()) return std::wstring();

  std::string_view rest = *proxy;
  if (const std::size_t sep = rest.find("://"); sep != std::string_view::npos) {
    if (!iequals(rest.substr(0, sep), "http"))
      return err("Unsupported proxy scheme for \"" + *proxy + "\"");
    rest.remove_prefix(sep + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
    return err("Proxy credentials are not supported: \"" + *proxy + "\"");
  if (rest.empty()) return err("Could not resolve proxy: \"" + *proxy + "\"");
  const std::size_t bracket = rest.rfind(']');
  const std::size_t colon = rest.rfind(':');
  const bool has_port =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  return widen(has_port ? std::string(rest) : std::string(rest) + ":1080");
}

// An open WinHTTP handle, closed with its owner.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HINTERNET h_ = nullptr;
};

Handle open_session(const std::wstring& proxy) {
  // No agent: the Linux body sends no User-Agent either.
  return Handle(WinHttpOpen(
      nullptr, proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
      proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
}

std::string system_text(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0,
                                 reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n ? std::string(trim(narrow(std::wstring_view(text, n)))) : std::string();
  if (text) LocalFree(text);
  return out;
}

struct Target {
  std::string scheme;
  std::string host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query, as given
};

Result<Target> parse_url(const std::string& url) {
  const std::size_t sep = url.find("://");
  const std::string scheme = sep == std::string::npos ? std::string() : url.substr(0, sep);
  if (!iequals(scheme, "http") && !iequals(scheme, "https"))
    return err(sep == std::string::npos ? "URL rejected: No scheme part in \"" + url + "\""
                                        : "Protocol \"" + scheme + "\" not supported");
  const std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) ||
      parts.dwHostNameLength == 0)
    return err("URL rejected: Malformed input to a URL function");
  Target t;
  t.scheme = iequals(scheme, "https") ? "https" : "http";
  t.host = narrow(std::wstring_view(parts.lpszHostName, parts.dwHostNameLength));
  t.port = parts.nPort;
  t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A fragment is not sent.
  t.path = t.path.substr(0, t.path.find(L'#'));
  if (t.path.empty()) t.path = L"/";
  return t;
}

// The text of a failed WinHTTP call, worded as the Linux body words it
// where the two meet the same failure.
std::string failure_text(DWORD code, const Target& t, std::chrono::milliseconds spent = {}) {
  switch (code) {
    // Wine's WinHTTP may pass the socket's own time-out up unchanged.
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT: return "operation timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Failed to connect to " + t.host + " port " + std::to_string(t.port) + " after " +
             std::to_string(spent.count()) + " ms: Couldn't connect to server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "Could not resolve host: " + t.host;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "Empty reply from server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
    case WSAECONNABORTED: return "Connection to the server was lost";
    default: {
      const std::string text = system_text(code);
      return (text.empty() ? "HTTP request failed" : text) + " (WinHTTP error " +
             std::to_string(code) + ")";
    }
  }
}

// What the answer's head says: its status line, then "Name: value" lines.
void read_head(HINTERNET request, HttpAnswer& answer) {
  DWORD status = 0, size = sizeof status;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  answer.status = static_cast<long>(status);
  size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return;
  raw.resize(size / sizeof(wchar_t));
  const std::string head = narrow(raw);
  std::string_view rest = head;
  bool status_line = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (std::exchange(status_line, false)) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    answer.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
  }
}

// Every blocking step of a phase gets what is left of the phase's limit.
class Deadline {
 public:
  explicit Deadline(long secs) : end_(Clock::now() + std::chrono::seconds(secs)) {}
  bool passed() const { return Clock::now() >= end_; }
  void apply(HINTERNET request) const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    const int ms = static_cast<int>(std::clamp<long long>(left, 1, INT32_MAX));
    WinHttpSetTimeouts(request, ms, ms, ms, ms);
    // The wait for the answer's head has a limit of its own (90 s by default).
    DWORD head_ms = static_cast<DWORD>(ms);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_ms, sizeof head_ms);
  }

 private:
  Clock::time_point end_;
};

struct Outcome {
  HttpAnswer answer;
  bool head_done = false;
  DWORD error = 0;  // 0, or the WinHTTP error of the step that failed
  bool timed_out = false;
  DWORD secure_failure = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused server
};

// What was wrong with the server's certificate or channel, in words.
std::string secure_failure_text(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
    return "SSL certificate problem: the server's certificate authority is not trusted by the "
           "system";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    return "SSL certificate problem: the server's certificate is for another host";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
    return "SSL certificate problem: the server's certificate has expired or is not yet valid";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
    return "SSL certificate problem: the server's certificate has been revoked";
  if (flags &
      (WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT | WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE))
    return "SSL certificate problem: the server's certificate is not valid for this use";
  return "SSL connect error: the secure channel could not be set up";
}

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || !context || length < sizeof(DWORD))
    return;
  reinterpret_cast<Outcome*>(context)->secure_failure = *static_cast<DWORD*>(info);
}

void transfer(HINTERNET session, const Target& t, const HttpRequest& request, long timeout_secs,
              Outcome& out) {
  auto fail = [&](DWORD code) {
    out.error = code;
    out.timed_out = code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
  };
  Deadline sending(timeout_secs);
  Handle connection(WinHttpConnect(session, widen(t.host).c_str(), t.port, 0));
  if (!connection) return fail(GetLastError());
  // The path goes out exactly as the caller escaped it.
  const DWORD flags = (t.scheme == "https" ? WINHTTP_FLAG_SECURE : 0) |
                      WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  Handle req(WinHttpOpenRequest(connection.get(), widen(request.method).c_str(), t.path.c_str(),
                                nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!req) return fail(GetLastError());
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&out);
  WinHttpSetOption(req.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  WinHttpSetStatusCallback(req.get(), &on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
  // Redirects are answers; cookies and credentials are nobody's business here.
  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(req.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);

  const bool has_body = request.method != "GET";
  const std::string_view body = has_body ? request.body.value_or(std::string_view()) : "";
  std::string head;
  bool has_length = false;
  for (const auto& line : request.headers) {
    has_length = has_length || starts_with_ci(line, "content-length:");
    head += line + "\r\n";
  }
  if (has_body && !has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::wstring wide_head = widen(head);

  sending.apply(req.get());
  if (!WinHttpSendRequest(req.get(),
                          wide_head.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wide_head.c_str(),
                          static_cast<DWORD>(wide_head.size()), WINHTTP_NO_REQUEST_DATA, 0,
                          static_cast<DWORD>(body.size()), 0))
    return fail(GetLastError());
  constexpr std::size_t kPiece = 1 << 16;
  for (std::size_t sent = 0; sent < body.size();) {
    if (sending.passed()) return fail(ERROR_WINHTTP_TIMEOUT);
    sending.apply(req.get());
    const DWORD piece = static_cast<DWORD>(std::min(kPiece, body.size() - sent));
    DWORD written = 0;
    if (!WinHttpWriteData(req.get(), body.data() + sent, piece, &written))
      return fail(GetLastError());
    sent += written;
  }
  if (sending.passed()) return fail(ERROR_WINHTTP_TIMEOUT);
  sending.apply(req.get());
  if (!WinHttpReceiveResponse(req.get(), nullptr)) return fail(GetLastError());
  read_head(req.get(), out.answer);
  out.head_done = true;

  Deadline reading(timeout_secs);
  char buffer[kPiece];
  for (;;) {
    if (reading.passed()) return fail(ERROR_WINHTTP_TIMEOUT);
    reading.apply(req.get());
    DWORD n = 0;
    if (!WinHttpReadData(req.get(), buffer, sizeof buffer, &n)) return fail(GetLastError());
    if (n == 0) return;
    auto& body = out.answer.body;
    if (n > request.answer_limit - body.size()) {
      // The rest is not read: closing the request unread closes its connection.
      body.append(buffer, request.answer_limit - body.size());
      out.answer.body_cut = true;
      return;
    }
    body.append(buffer, n);
  }
}

}  // namespace

struct HttpTransport::State {
  long timeout_secs = 0;
  // One session per proxy, each with its own pool of kept-alive connections.
  std::map<std::wstring, Handle> sessions;
  // Origins a session has had an answer from, so that a pooled connection
  // may be what a request went out on.
  std::map<std::wstring, std::map<std::string, bool>> served;
};

Result<std::unique_ptr<HttpTransport>> HttpTransport::create(long timeout_secs) {
  auto state = std::make_unique<State>();
  state->timeout_secs = timeout_secs;
  Handle direct = open_session(L"");
  if (!direct) return err("failed to create the HTTP client: " + system_text(GetLastError()));
  state->sessions.emplace(L"", std::move(direct));
  return std::unique_ptr<HttpTransport>(new HttpTransport(std::move(state)));
}

HttpTransport::HttpTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpTransport::~HttpTransport() = default;

Result<HttpAnswer> HttpTransport::send(const HttpRequest& request) {
  auto target = parse_url(request.url);
  if (!target) return std::move(target).take_error();
  auto proxy = proxy_for(target->scheme, target->host);
  if (!proxy) return std::move(proxy).take_error();
  const std::string origin =
      target->scheme + "://" + target->host + ":" + std::to_string(target->port);

  // A POST goes on a connection of its own, in a session of its own, which
  // is never sent again: the server may have acted on it.
  const bool own_connection = request.method == "POST" || request.own_connection;
  // A kept-alive connection may be closed by the peer at any moment, and a
  // proxy may close one it never said it would: a GET that finds its pooled
  // connection dead before any answer is sent once more on a new one. A PUT
  // is not: the server may have taken its body.
  for (int attempt = 0;; ++attempt) {
    Handle own;
    HINTERNET session = nullptr;
    bool may_have_reused = false;
    if (own_connection) {
      own = open_session(*proxy);
      if (!own) return err(failure_text(GetLastError(), *target));
      session = own.get();
    } else {
      auto& pooled = state_->sessions[*proxy];
      if (!pooled || attempt > 0) {
        pooled = open_session(*proxy);
        state_->served[*proxy].clear();
        if (!pooled) return err(failure_text(GetLastError(), *target));
      }
      session = pooled.get();
      may_have_reused = state_->served[*proxy][origin];
    }
    Outcome out;
    const auto started = Clock::now();
    transfer(session, *target, request, state_->timeout_secs, out);
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // Wine passes the socket's own reset up as it is.
    const bool dead = !out.head_done && !out.timed_out &&
                      (out.error == ERROR_WINHTTP_CONNECTION_ERROR ||
                       out.error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE ||
                       out.error == WSAECONNRESET || out.error == WSAECONNABORTED);
    if (dead && may_have_reused && attempt == 0 && request.method == "GET") continue;
    if (!own_connection && out.head_done) state_->served[*proxy][origin] = true;
    if (out.error == 0) return std::move(out.answer);
    const bool secure = out.error == ERROR_WINHTTP_SECURE_FAILURE ||
                        out.error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR || out.secure_failure;
    std::string message =
        secure ? secure_failure_text(out.secure_failure) : failure_text(out.error, *target, spent);
    if (!out.head_done) return err(std::move(message));
    // The answer's head arrived but its body did not.
    out.answer.body.clear();
    out.answer.body_error = std::move(message);
    return std::move(out.answer);
  }
}

}  // namespace quorvel::platform
