// Calls into the program without a page: with automation allowed, a test
// driver sends a page message to a window by WM_COPYDATA and gets the answer,
// and the events it listens for, the same way. The calls take the page's road:
// the access check, the built-in services, then the program's commands.
#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>

#include "common/log.hpp"
#include "shell/page_message.hpp"
#include "shell/win/win_backend.hpp"
#include "shell/win/win_text.hpp"

namespace quorvel::shell::win {
namespace {

// Hands text to the driver window in one WM_COPYDATA message whose dwData tags it as an answer or
// an event; a driver window that is already gone is skipped silently.
void send_to_driver(HWND driver, ULONG_PTR kind, const std::string& text) {
  if (!IsWindow(driver)) return;
  COPYDATASTRUCT data{kind, DWORD(text.size()), const_cast<char*>(text.data())};
  DWORD_PTR result = 0;
  // Bounded: a driver that hangs must not hold the main thread.
  SendMessageTimeoutW(driver, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                      5000, &result);
}

}  // namespace

void WinBackend::emit(const std::string& event, const std::string& payload_json) {
  // The payload is spliced into the envelope as raw text, so it is checked to be JSON here;
  // otherwise the driver would get a malformed envelope.
  if (!nlohmann::json::accept(payload_json)) {
    log::warning("Event " + event + " dropped: its payload is not JSON");
    return;
  }
  // The listener table is walked on the main thread, and the captured shared pointer keeps the
  // backend alive until the task runs.
  post_to_main([self = shared_from_this(), event, payload_json] {
    for (auto it = self->listeners_.begin(); it != self->listeners_.end();) {
      // Listeners whose driver window has closed are dropped on the way, so the table shrinks
      // without an unlisten.
      if (!IsWindow(it->second.driver)) {
        it = self->listeners_.erase(it);
        continue;
      }
      if (it->second.event == event) {
        // E.g. event "tick", handler 7 and payload {"n":1} give
        // {"event":"tick","handler":7,"payload":{"n":1}}; dump escapes the event name, and the
        // handler is the driver's own number.
        std::string text = R"({"event":)" + nlohmann::json(event).dump() + R"(,"handler":)" +
                           std::to_string(it->second.handler) + R"(,"payload":)" + payload_json +
                           "}";
        send_to_driver(it->second.driver, kAutomationEvent, text);
      }
      ++it;
    }
  });
}

void WinBackend::take_call(WindowRec* rec, HWND reply_to, std::string_view text) {
  // The responder holds only a weak pointer, so an answer that comes after the backend is gone is
  // dropped rather than keeping it alive; the answer itself is sent from the main thread,
  // whichever thread resolves it.
  std::weak_ptr<WinBackend> weak = weak_from_this();
  Responder responder([weak, reply_to](bool ok, std::string answer) {
    auto self = weak.lock();
    if (!self) return;
    (void)self->post_to_main([reply_to, ok, answer = std::move(answer)] {
      send_to_driver(reply_to, ok ? kAutomationAnswerOk : kAutomationAnswerError, answer);
    });
  });
  try {
    // Order matters: the frame is read, the access check sees only the name, and the payload tree
    // is built only after the call has been allowed.
    auto message = read_page_message(text);
    if (!message) return responder.reject(message.error());
    const std::string name = message->name;
    CallOrigin origin{rec->label, std::string(kOrigin) + "/"};
    if (context_.check_access) {
      if (auto refused = context_.check_access(origin, name)) return responder.reject(*refused);
    }
    auto payload = page_message_payload(*message);
    if (!payload) return responder.reject(payload.error());
    if (auto service = parse_service_name(name))
      return call_service(reply_to, *service, *payload, responder);
    CommandCall call{name, std::move(payload).value(), rec->label, handle(), responder};
    // With no handler, or one that returns false, the call is refused as not found.
    bool taken = handler_ && handler_(call);
    if (!taken) responder.reject("Command " + name + " not found");
  } catch (const std::exception&) {
    responder.reject(kInvalidPageMessage);
  }
}

void WinBackend::call_service(HWND reply_to, const ServiceName& service,
                              const std::optional<nlohmann::json>& payload,
                              const Responder& responder) {
  // A payload that is absent or not an object, such as a byte body or null, reads as no arguments,
  // so each check below reports its key as missing.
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
      // Listener ids come from a counter, so each listen gets a new id, even for a repeated event
      // and handler.
      std::uint64_t id = next_listener_++;
      listeners_[id] = Listener{reply_to, args["event"].get<std::string>(),
                                args["handler"].get<std::uint64_t>()};
      return responder.resolve(id);
    }
    if (service.operation == "unlisten") {
      if (!args.contains("eventId") || !args["eventId"].is_number_unsigned())
        return responder.reject(arg_error("eventId", "an event id"));
      // An unknown or already removed id is not an error: erasing it does nothing and the call
      // still resolves.
      listeners_.erase(args["eventId"].get<std::uint64_t>());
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
      if (auto opened = open_url(url); !opened) return responder.reject(opened.error());
      return responder.resolve(nullptr);
    }
  } else if (service.family == "notification" && features_.notifications) {
    // The tray's notifications need no permission of their own.
    if (service.operation == "is_permission_granted") return responder.resolve(true);
  }
  responder.reject("Command " + op + " not found");
}

Status WinBackend::open_url(const std::string& url) {
  // The system's handler for the address: the default browser for http and
  // https, the mail program for mailto.
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success with a value above 32; any value at or below 32 is an error
  // code.
  if (result <= 32) return err("unable to open " + url + ": " + last_error_text());
  return {};
}

}  // namespace quorvel::shell::win
