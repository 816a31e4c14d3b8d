/*
 * Sends HTTP requests through a platform transport after checking the URL and every header line
 * with text::check_header_value, and turns transport and JSON parser failures into short error
 * texts. HttpClient::create builds the transport first and only then wraps it, so a client never
 * holds a missing transport; send refuses a bad request before the transport sees it. The free
 * helpers cap text quoted from the peer at PEER_TEXT_CHARS characters through peer_text.
 * decode_json_body for an answer reports a recorded body error or a cut body before parsing, so a
 * truncated body never reaches the parser.
 */
#include "upload/http_client.hpp"

#include "common/text.hpp"

namespace quorvel::upload {

namespace {

// Maps a status code to its registered reason phrase, or null for any code not listed (306 or 599,
// say); status_text turns null into its placeholder.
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

}  // namespace

Result<std::unique_ptr<HttpClient>> HttpClient::create(long timeout_secs) {
  auto transport = platform::HttpTransport::create(timeout_secs);
  // A transport failure passes on its own error text, and no client is built.
  if (!transport) return std::move(transport).take_error();
  // The constructor is private, so std::make_unique could not call it; new is used inside the
  // member instead.
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(*transport)));
}

HttpClient::HttpClient(std::unique_ptr<platform::HttpTransport> transport)
    : transport_(std::move(transport)) {}

HttpClient::~HttpClient() = default;

Result<HttpAnswer> HttpClient::send(const HttpRequest& request) {
  // The last guard: a value that entered unchecked (a damaged job file, say)
  // must not add a header line or cut one short on the wire.
  if (auto safe = text::check_header_value("request URL", request.url); !safe)
    return std::move(safe).take_error();
  // A header line is "Name: value"; the part before the first colon names the line in the error
  // text. A line with no colon is named whole, because find returns npos and substr then takes
  // everything. The whole line is checked, not just the value.
  for (const auto& line : request.headers) {
    const std::string_view name = std::string_view(line).substr(0, line.find(':'));
    if (auto safe = text::check_header_value(std::string(name) + " header", line); !safe)
      return std::move(safe).take_error();
  }
  auto answer = transport_->send(request);
  // The transport's texts may quote the peer (a host name, say).
  if (!answer) return err(peer_text(answer.error()));
  return answer;
}

std::string peer_text(std::string_view bytes) { return text::utf8_prefix(bytes, PEER_TEXT_CHARS); }

std::string body_cut_text(const HttpAnswer& answer) {
  // The size is that of the body as kept, which is where the transport cut it.
  return "the answer's body is longer than " + std::to_string(answer.body.size()) + " bytes";
}

std::string status_text(long status) {
  const char* phrase = reason_phrase(status);
  // For example, 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

Result<nlohmann::json> decode_json_body(const HttpAnswer& answer) {
  // A body that was not read in full, or was cut at its limit, is refused here: parsing half a
  // document would give a misleading parser error instead.
  if (answer.body_error) return err("error decoding response body: " + *answer.body_error);
  if (answer.body_cut) return err("error decoding response body: " + body_cut_text(answer));
  return decode_json_body(answer.body);
}

Result<nlohmann::json> decode_json_body(const std::string& body) {
  try {
    // The body must hold exactly one JSON value; text after it raises a parse error.
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes the token it stopped at, which need not be UTF-8 and
    // may be as long as the body.
    return err("error decoding response body: " + peer_text(e.what()));
  }
}

}  // namespace quorvel::upload
