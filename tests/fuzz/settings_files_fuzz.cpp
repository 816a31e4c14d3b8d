// The session and preference readers over arbitrary bytes, in the file form
// (text) and the command form (parsed value), plus the API base trim.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "fuzz/fuzz_check.hpp"
#include "settings/settings_files.hpp"

using namespace quorvel;

namespace {

// A session text is either refused with an error ending in a line and column, or read into a
// record that writes out and reads back equal, and that the value reader also reads as equal from
// the written text.
void session_text(std::string_view text) {
  auto session = settings::stored_session_from_json(text);
  if (!session) {
    FUZZ_CHECK(fuzz::ends_with_position(session.error()), "refusal without a position");
    return;
  }
  // Records are compared, not texts, so the writer need not keep the input's spacing or key order.
  auto written = settings::stored_session_to_json(*session);
  auto again = settings::stored_session_from_json(written);
  FUZZ_CHECK(again.ok() && *again == *session, "a written session reads differently");
  // The command form of the same record reads as the same record.
  auto tree = nlohmann::json::parse(written, nullptr, false);
  FUZZ_CHECK(!tree.is_discarded(), "a written session is not JSON");
  auto from_tree = settings::stored_session_from_value(tree);
  FUZZ_CHECK(from_tree.ok() && *from_tree == *session, "the parsed form reads as another record");
}

// This covers the command form alone: any JSON value the value reader accepts must read back equal
// from its file form. Unparsable or refused inputs are skipped here, unlike the text form, which
// demands a positioned error.
void session_value(std::string_view text) {
  auto tree = nlohmann::json::parse(text, nullptr, false);
  if (tree.is_discarded()) return;
  auto session = settings::stored_session_from_value(tree);
  if (!session) return;
  auto again = settings::stored_session_from_json(settings::stored_session_to_json(*session));
  FUZZ_CHECK(again.ok() && *again == *session, "a written session reads differently");
}

void preferences(std::string_view text) {
  auto prefs = settings::upload_preferences_from_json(text);
  if (!prefs) {
    FUZZ_CHECK(fuzz::ends_with_position(prefs.error()), "refusal without a position");
    return;
  }
  // Only autoUpload is written back, so the round trip holds for that field alone.
  auto again = settings::upload_preferences_from_json(
      settings::upload_preferences_to_json(prefs->autoUpload));
  FUZZ_CHECK(again.ok() && again->autoUpload == prefs->autoUpload,
             "written preferences read differently");
}

// The trim's output must lie inside the input (for "  a " it is "a"), trimming again must change
// nothing, and valid UTF-8 must stay valid. An empty result passes the first check, since find of
// an empty view returns 0.
void api_base(std::string_view text) {
  auto once = text::trim_white_space(text);
  FUZZ_CHECK(text.find(once) != std::string_view::npos, "trimmed text is not part of the text");
  FUZZ_CHECK(text::trim_white_space(once) == once, "trimming twice trims more");
  if (text::is_valid_utf8(text))
    FUZZ_CHECK(text::is_valid_utf8(once), "trimming split a character");
}

}  // namespace

// Each input goes through all four checks, and each check ignores what does not suit it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  session_text(text);
  session_value(text);
  preferences(text);
  api_base(text);
  return 0;
}
