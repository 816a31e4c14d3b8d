// The command-argument readers over arbitrary payloads: whatever the page
// sends, a reader gives the value that is there or the whole rejection text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"
#include "json/command_args.hpp"
#include "settings/settings_files.hpp"

using namespace quorvel;

namespace {

// The keys the commands read, and two that none does.
constexpr std::string_view kKeys[] = {"path",       "jobId",       "apiBase",         "accessToken",
                                      "autoUpload", "recordingId", "durationSeconds", "shiftId",
                                      "startedAt",  "endedAt",     "session",         "",
                                      "PATH"};

// Any refusal must begin with the text that wrap builds for this key with an empty detail, so
// every rejection names its argument and command; accepted results are left to the callers'
// checks.
template <class T>
void check_rejection(const json::ArgReader& args, std::string_view key, const Result<T>& r) {
  if (r) return;
  std::string prefix = args.wrap(key, "");
  FUZZ_CHECK(r.error().compare(0, prefix.size(), prefix) == 0, "rejection without its prefix");
}

// Looks the key up directly in the payload, as the reference the readers are compared against: it
// returns null when there is no payload, when the payload is not an object, or when the key is
// absent.
const nlohmann::json* member(const std::optional<nlohmann::json>& payload, std::string_view key) {
  if (!payload || !payload->is_object()) return nullptr;
  auto it = payload->find(key);
  return it == payload->end() ? nullptr : &*it;
}

// Runs every reader over every key against the one payload, nullopt standing for a byte body, and
// aborts on any acceptance that differs from member's value or any refusal without the prefix. The
// command name here only feeds the prefix.
void read_every_key(const std::optional<nlohmann::json>& payload) {
  json::ArgReader args("upload_recording_file", payload);
  for (auto key : kKeys) {
    const nlohmann::json* v = member(payload, key);

    auto s = args.required_string(key);
    check_rejection(args, key, s);
    // Acceptance must match exactly: null, absent keys, numbers and every other non-string kind
    // must be refused.
    FUZZ_CHECK(s.ok() == (v && v->is_string()), "required_string accepts a non-string");
    if (s) FUZZ_CHECK(*s == v->get<std::string>(), "required_string gives another text");

    auto os = args.optional_string(key);
    check_rejection(args, key, os);
    if (os && *os)
      FUZZ_CHECK(v && **os == v->get<std::string>(), "optional_string gives another text");
    // Any parsed payload counts, even an array or a bare string, since member finds nothing in
    // those; only a byte body may make an optional string fail for a missing key.
    if (payload && (!v || v->is_null())) FUZZ_CHECK(os && !*os, "absent text is not none");

    auto n = args.required_u64(key);
    check_rejection(args, key, n);
    // An accepted u64 must come from a JSON integer of the same value. The next check makes sure a
    // negative integer, which nlohmann stores as signed, is refused rather than read as a large
    // unsigned number.
    if (n) FUZZ_CHECK(v->is_number_integer() && v->get<std::uint64_t>() == *n, "u64 changed");
    if (v && v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() < 0)
      FUZZ_CHECK(!n, "a negative number is read as u64");

    // For u128 and both bool forms beyond required_bool's kind check, only the prefix rule is held
    // here.
    auto big = args.optional_u128(key);
    check_rejection(args, key, big);

    auto b = args.required_bool(key);
    check_rejection(args, key, b);
    FUZZ_CHECK(b.ok() == (v && v->is_boolean()), "required_bool accepts a non-boolean");

    auto ob = args.optional_bool(key);
    check_rejection(args, key, ob);
  }

  // A session accepted as a command argument must write out and read back through the file form as
  // an equal record, tying the value reader to the text writer and reader.
  auto session =
      args.required_record<settings::StoredSession>("session", settings::stored_session_from_value);
  check_rejection(args, "session", session);
  if (session) {
    auto again = settings::stored_session_from_json(settings::stored_session_to_json(*session));
    FUZZ_CHECK(again.ok() && *again == *session, "a session argument does not round-trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // With no callback and exceptions off, text that is not JSON gives a discarded value instead of
  // throwing, and that input then exercises the byte-body path.
  auto tree = nlohmann::json::parse(text, nullptr, false);
  if (tree.is_discarded()) {
    // A raw byte body: every reader refuses it.
    read_every_key(std::nullopt);
    return 0;
  }
  read_every_key(tree);
  return 0;
}
