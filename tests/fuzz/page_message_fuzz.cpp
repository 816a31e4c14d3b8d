// The shell's reader of what a page posts: any text gives a message or a
// refusal, never a crash, and an accepted message is what a JSON reader
// makes of the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"
#include "shell/page_message.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = shell::read_page_message(text);
  if (!message) {
    FUZZ_CHECK(!message.error().empty(), "a refusal without a text");
    return 0;
  }
  auto tree = nlohmann::json::parse(text, nullptr, false);
  FUZZ_CHECK(!tree.is_discarded() && tree.is_object(), "accepted a text that is no JSON object");
  FUZZ_CHECK(tree["name"].is_string() && tree["name"].get<std::string>() == message->name,
             "another name than the text's");
  FUZZ_CHECK(message->bytes == tree.value("bytes", false), "another bytes flag than the text's");

  auto payload = shell::page_message_payload(*message);
  FUZZ_CHECK(payload.ok(), "a checked payload that does not build");
  if (message->bytes) {
    FUZZ_CHECK(!payload->has_value(), "a byte body with a payload");
  } else if (tree.contains("payload")) {
    FUZZ_CHECK(payload->has_value() && **payload == tree["payload"],
               "another payload than the text's");
  } else {
    FUZZ_CHECK(payload->has_value() && **payload == nlohmann::json::object(),
               "an absent payload is not {}");
  }
  return 0;
}
