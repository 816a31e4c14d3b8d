// What the bridge script posts for a call: {"name": text, "payload": any
// JSON} or {"name": text, "bytes": true}. Any page shown in a window can
// post any text, so it is read with limits and never trusted to be well made.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace quorvel::shell {

inline constexpr const char* kInvalidPageMessage = "invalid message from the page";
// Far beyond any call the page makes; a longer text is refused unread.
inline constexpr std::size_t kMaxPageMessageBytes = 4u << 20;

struct PageMessage {
  std::string name;
  bool bytes = false;             // the call carried a raw byte body
  std::string_view payload_text;  // the payload's JSON text, empty when absent
};

// Reads the message's frame in one pass, refusing at the first fault: one
// JSON object, nested no deeper than the record readers allow, whose "name"
// is a string, "bytes" (when present) a boolean and "payload" (when present)
// any well-formed value. Other members are ignored; a repeated one counts
// with its last occurrence. The payload is checked but not built, so that
// the access check can refuse the call first.
Result<PageMessage> read_page_message(std::string_view text);

// The arguments as the command handler takes them: none for a byte body, an
// empty object when the payload is absent.
Result<std::optional<nlohmann::json>> page_message_payload(const PageMessage& message);

}  // namespace quorvel::shell
