/*
 * Parses a page's call text in one forward pass of the JSON text reader. It keeps the name, the
 * bytes flag and only the span of the payload, and builds the payload tree later, on demand.
 * page_message_payload works on the result of read_page_message, whose payload view points into
 * the text given to it, so that text must outlive both.
 */
#include "shell/page_message.hpp"

#include "json/text_parser.hpp"

namespace quorvel::shell {

namespace {

// Every refusal starts with the same fixed text, and a detail, when given, follows a colon, e.g.
// "invalid message from the page: no `name`".
Error invalid(std::string_view detail = {}) {
  if (detail.empty()) return err(kInvalidPageMessage);
  return err(std::string(kInvalidPageMessage) + ": " + std::string(detail));
}

}  // namespace

Result<PageMessage> read_page_message(std::string_view text) {
  if (text.size() > kMaxPageMessageBytes)
    return err("message from the page is too long: " + std::to_string(text.size()) +
               " bytes, at most " + std::to_string(kMaxPageMessageBytes));
  json::TextParser p(text);
  p.skip_ws();
  if (p.peek() != '{') return invalid();
  p.eat();
  PageMessage message;
  bool named = false;
  p.skip_ws();
  if (p.peek() == '}') {
    p.eat();
  } else {
    for (;;) {
      p.skip_ws();
      if (p.peek() != '"') return invalid();
      auto key = p.read_string();
      if (!key) return invalid(key.error());
      p.skip_ws();
      if (p.peek() != ':') return invalid();
      p.eat();
      p.skip_ws();
      const std::size_t start = p.offset();
      if (*key == "name") {
        if (p.peek() != '"') return invalid("`name` is not a string");
        auto name = p.read_string();
        if (!name) return invalid(name.error());
        message.name = std::move(name).value();
        named = true;
      } else if (*key == "bytes") {
        if (p.peek() == '[' || p.peek() == '{') return invalid("`bytes` is not a boolean");
        auto found = p.read_found();
        if (!found) return invalid(found.error());
        if (found->kind != json::Found::Kind::Bool) return invalid("`bytes` is not a boolean");
        message.bytes = found->boolean;
      } else {
        // The depth limit holds here, while the value is read.
        if (auto skipped = p.skip_value(); !skipped) return invalid(skipped.error());
        // The view runs from the first character of the value to just past it, e.g. {"a":1} in
        // {"name":"x","payload":{"a":1}}, and is a slice of text, not a copy.
        if (*key == "payload") message.payload_text = text.substr(start, p.offset() - start);
      }
      p.skip_ws();
      if (p.peek() == ',') {
        p.eat();
        continue;
      }
      if (p.peek() == '}') {
        p.eat();
        break;
      }
      return invalid();
    }
  }
  p.skip_ws();
  if (!p.at_end()) return invalid();
  // An empty object {} reaches here with named still false and is refused.
  if (!named) return invalid("no `name`");
  return message;
}

Result<std::optional<nlohmann::json>> page_message_payload(const PageMessage& message) {
  // A byte body yields an empty optional, whatever payload member was also sent.
  if (message.bytes) return std::optional<nlohmann::json>{};
  if (message.payload_text.empty()) return std::optional<nlohmann::json>(nlohmann::json::object());
  // Parsed without exceptions, so a failure shows as a discarded value.
  auto tree = nlohmann::json::parse(message.payload_text, nullptr, false);
  if (tree.is_discarded()) return invalid();
  return std::optional<nlohmann::json>(std::move(tree));
}

}  // namespace quorvel::shell
