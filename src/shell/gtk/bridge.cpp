// The bridge between pages and the program: the injected script, the page's
// calls (built-in services or the program's commands), their answers, and
// events sent to the pages' listeners.

#include "common/log.hpp"
#include "common/text.hpp"
#include "shell/bridge_script.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/page_message.hpp"

namespace quorvel::shell::gtk {
namespace {

constexpr const char* kHandlerName = "quorvel";

std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The same JSON with every character past ASCII written as a \u escape, which
// parses to the same value: JavaScriptCore keeps an all-ASCII text in one byte
// a character and takes it without decoding, where a long answer with a single
// "–" in it is decoded into two bytes a character and carried so to the page.
// A text that is no well-formed UTF-8 is left as it is.
std::string ascii_json(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size && bytes[i] < 0x80) ++i;
  if (i == size) return text;
  std::string out;
  out.reserve(size + size / 8);
  out.append(text, 0, i);
  auto escape = [&out](unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char e[] = {'\\',
                      'u',
                      kHex[(unit >> 12) & 15],
                      kHex[(unit >> 8) & 15],
                      kHex[(unit >> 4) & 15],
                      kHex[unit & 15]};
    out.append(e, sizeof e);
  };
  while (i < size) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > size) return text;
    unsigned cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return text;
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return text;
    if (cp < 0x10000) {
      escape(cp);
    } else {
      cp -= 0x10000;
      escape(0xD800 + (cp >> 10));
      escape(0xDC00 + (cp & 0x3FF));
    }
    i += n;
  }
  return out;
}

// An answer still owed to a page; it releases its WebKit objects on the main
// thread whichever thread drops it.
struct PendingReply {
  ReplyHandle reply;
  ObjectHandle<JSCContext> js;
  std::weak_ptr<GtkBackend> backend;

  ~PendingReply() {
    auto b = backend.lock();
    if (!b || b->on_main_thread()) return;  // the handles release here
    // After the loop has ended the objects go with the process.
    b->post_to_main([r = reply.release(), j = js.release()] {
      ReplyHandle owned_reply(r);
      ObjectHandle<JSCContext> owned_js(j);
    });
  }

  void answer(bool ok, const std::string& text) {
    // An answer is JSON; a refusal is a plain text, taken as it is.
    std::string body = ok ? "+" + ascii_json(text) : "-" + text;
    BytesHandle bytes(g_bytes_new(body.data(), body.size()));
    ObjectHandle<JSCValue> value(jsc_value_new_string_from_bytes(js.get(), bytes.get()));
    webkit_script_message_reply_return_value(reply.get(), value.get());
  }
};

}  // namespace

ObjectHandle<WebKitUserContentManager> GtkBackend::bridge_for(WindowRec* rec) {
  // One content manager per web view: each message then names its window.
  ObjectHandle<WebKitUserContentManager> content(webkit_user_content_manager_new());
  auto script = bridge_script();
  std::string source(script.data(), script.size());
  Handle<WebKitUserScript, webkit_user_script_unref> user_script(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), user_script.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                         kHandlerName, nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received::quorvel",
                   G_CALLBACK(on_script_message), rec);
  return content;
}

void GtkBackend::emit(const std::string& event, const std::string& payload_json) {
  // The payload becomes script text in the page, so only well-formed JSON goes.
  if (!nlohmann::json::accept(payload_json)) {
    log::warning("Event " + event + " dropped: its payload is not JSON");
    return;
  }
  post_to_main([self = shared_from_this(), event, payload_json] {
    for (auto& [label, rec] : self->windows_) self->emit_to(rec.get(), event, payload_json);
  });
}

void GtkBackend::emit_to(WindowRec* rec, const std::string& event,
                         const std::string& payload_json) {
  std::string pairs;
  for (auto& [id, listener] : rec->listeners) {
    if (listener.event != event) continue;
    if (!pairs.empty()) pairs += ",";
    // Appended piece by piece: GCC 12 at -O2 takes `"[" + text` for a copy of
    // overlapping bytes (-Wrestrict).
    pairs += '[';
    pairs += std::to_string(id);
    pairs += ',';
    pairs += std::to_string(listener.callback);
    pairs += ']';
  }
  if (pairs.empty()) return;
  std::string script = "window.__QUORVEL__&&window.__QUORVEL__._emit(";
  script += js_string(event);
  script += ",[";
  script += pairs;
  script += "],";
  script += payload_json;
  script += ")";
  webkit_web_view_evaluate_javascript(rec->view, script.c_str(), gssize(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

gboolean GtkBackend::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  rec->backend->on_message(rec, value, reply);
  return TRUE;
}

void GtkBackend::on_message(WindowRec* rec, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>();
  pending->reply.reset(webkit_script_message_reply_ref(reply));
  pending->js.reset(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
  pending->backend = weak_from_this();
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  Responder responder([pending, weak](bool ok, std::string text) {
    auto self = weak.lock();
    if (!self) return;
    self->post_to_main([pending, ok, text = std::move(text)] { pending->answer(ok, text); });
  });

  // Nothing a page sends may end the program: whatever escapes is a refusal.
  try {
    take_message(rec, value, responder);
  } catch (const std::exception&) {
    responder.reject(kInvalidPageMessage);
  }
}

void GtkBackend::take_message(WindowRec* rec, JSCValue* value, const Responder& responder) {
  // The page's text is read with limits; the payload is built only once
  // the access check has let the call through.
  if (!jsc_value_is_string(value)) {
    responder.reject(kInvalidPageMessage);
    return;
  }
  std::string text;
  {
    BytesHandle bytes(jsc_value_to_string_as_bytes(value));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    if (data) text.assign(data, size);
  }
  // The conversion to UTF-8 stops at a lone surrogate and gives what came
  // before it: a text cut short is refused, never read as the whole.
  ObjectHandle<JSCValue> length(jsc_value_object_get_property(value, "length"));
  if (!length || !jsc_value_is_number(length.get()) ||
      jsc_value_to_double(length.get()) != static_cast<double>(text::utf16_length(text))) {
    responder.reject(std::string(kInvalidPageMessage) + ": a lone surrogate");
    return;
  }
  auto message = read_page_message(text);
  if (!message) {
    responder.reject(message.error());
    return;
  }
  const std::string name = message->name;

  const char* uri = webkit_web_view_get_uri(rec->view);
  CallOrigin origin{rec->label, uri ? uri : ""};
  if (context_.check_access) {
    if (auto refused = context_.check_access(origin, name)) {
      responder.reject(*refused);
      return;
    }
  }

  auto payload = page_message_payload(*message);
  if (!payload) {
    responder.reject(payload.error());
    return;
  }
  if (auto service = parse_service_name(name)) {
    call_service(rec, *service, *payload, responder);
    return;
  }

  CommandCall call{name, std::move(payload).value(), rec->label, handle(), responder};
  bool taken = handler_ && handler_(call);
  if (!taken) responder.reject("Command " + name + " not found");
}

void GtkBackend::call_service(WindowRec* rec, const ServiceName& service,
                              const std::optional<nlohmann::json>& payload,
                              const Responder& responder) {
  const nlohmann::json args = payload && payload->is_object() ? *payload : nlohmann::json::object();
  auto op = std::string(service.operation);
  auto arg_error = [&](const char* key, const char* expected) {
    return "invalid args `" + std::string(key) + "` for command `" + op + "`: expected " + expected;
  };
  if (service.family == "app") {
    if (service.operation == "version") return responder.resolve(context_.package.version);
    if (service.operation == "name") return responder.resolve(context_.package.name);
  } else if (service.family == "event") {
    if (service.operation == "listen") {
      if (!args.contains("event") || !args["event"].is_string())
        return responder.reject(arg_error("event", "a string"));
      if (!args.contains("handler") || !args["handler"].is_number_unsigned())
        return responder.reject(arg_error("handler", "a callback number"));
      std::uint64_t id = rec->next_event_id++;
      rec->listeners[id] =
          Listener{args["event"].get<std::string>(), args["handler"].get<std::uint64_t>()};
      return responder.resolve(id);
    }
    if (service.operation == "unlisten") {
      if (!args.contains("eventId") || !args["eventId"].is_number_unsigned())
        return responder.reject(arg_error("eventId", "an event id"));
      rec->listeners.erase(args["eventId"].get<std::uint64_t>());
      return responder.resolve(nullptr);
    }
  } else if (service.family == "opener" && features_.url_opener != UrlOpener::Off) {
    if (service.operation == "open_url") {
      if (!args.contains("url") || !args["url"].is_string())
        return responder.reject(arg_error("url", "a string"));
      std::string url = args["url"].get<std::string>();
      std::optional<std::string> with;
      if (args.contains("with") && args["with"].is_string()) with = args["with"].get<std::string>();
      if (context_.check_open_url) {
        if (auto refused = context_.check_open_url(url, with)) return responder.reject(*refused);
      }
      GError* failure = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &failure)) {
        ErrorHandle error(failure);
        return responder.reject(error ? error->message : "unable to open " + url);
      }
      return responder.resolve(nullptr);
    }
  } else if (service.family == "notification" && features_.notifications == Notifications::On) {
    // The desktop's notification service needs no permission of its own.
    if (service.operation == "is_permission_granted") return responder.resolve(true);
  }
  responder.reject("Command " + op + " not found");
}

}  // namespace quorvel::shell::gtk
