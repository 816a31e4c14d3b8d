// JSON forms of the two settings records.
#include "json/record_reader.hpp"
#include "json/writer.hpp"
#include "settings/settings_files.hpp"

namespace quorvel::settings {

namespace {

using json::Field;
using json::ValueIn;
using S = StoredSession;

// Each entry pairs a member name with a flag and a captureless lambda that reads into one field;
// the unary + turns the lambda into a plain function pointer. The flag is true for the four plain
// text fields and false for the std::optional ones. The table's order is the order that the array
// form and stored_session_key follow.
constexpr Field<S> kSessionFields[] = {
    {"accessToken", true, +[](S& s, ValueIn& v) { return json::read_text(v, s.accessToken); }},
    {"refreshToken", true, +[](S& s, ValueIn& v) { return json::read_text(v, s.refreshToken); }},
    {"expiresAt", false, +[](S& s, ValueIn& v) { return json::read_optional_i64(v, s.expiresAt); }},
    {"email", true, +[](S& s, ValueIn& v) { return json::read_text(v, s.email); }},
    {"userId", true, +[](S& s, ValueIn& v) { return json::read_text(v, s.userId); }},
    {"profileId", false,
     +[](S& s, ValueIn& v) { return json::read_optional_text(v, s.profileId); }},
    {"firstName", false,
     +[](S& s, ValueIn& v) { return json::read_optional_text(v, s.firstName); }},
    {"lastName", false, +[](S& s, ValueIn& v) { return json::read_optional_text(v, s.lastName); }},
};
// The array form needs every element, optional ones as null.
constexpr json::RecordSpec<S> kSession{"StoredSession", kSessionFields, 8};

using P = UploadPreferences;
constexpr Field<P> kPreferenceFields[] = {
    {"autoUpload", false, +[](P& p, ValueIn& v) { return json::read_bool(v, p.autoUpload); }},
};
// kSession gives its eight-field count for the array form; kPreferences gives 0 in that place.
constexpr json::RecordSpec<P> kPreferences{"UploadPreferences", kPreferenceFields, 0};

}  // namespace

// The member order mirrors kSessionFields, so a field added to StoredSession needs a writer call
// here, a table entry and a new count in kSession.
std::string stored_session_to_json(const StoredSession& s) {
  return json::ObjectWriter(json::Layout::Compact)
      .text("accessToken", s.accessToken)
      .text("refreshToken", s.refreshToken)
      .optional_integer("expiresAt", s.expiresAt)
      .text("email", s.email)
      .text("userId", s.userId)
      .optional_text("profileId", s.profileId)
      .optional_text("firstName", s.firstName)
      .optional_text("lastName", s.lastName)
      .finish();
}

// save_upload_preferences does not call this: it writes the file with the indented layout, so the
// file's text differs in layout from this compact form.
std::string upload_preferences_to_json(bool autoUpload) {
  return json::ObjectWriter(json::Layout::Compact).boolean("autoUpload", autoUpload).finish();
}

// The four session readers share kSession and differ only in the form of input each accepts.
Result<StoredSession> stored_session_from_json(std::string_view text) {
  return json::read_record_text(text, kSession);
}
Result<StoredSession> stored_session_from_object(const nlohmann::json& object) {
  return json::read_record_object(object, kSession);
}
Result<StoredSession> stored_session_from_array(const nlohmann::json& array) {
  return json::read_record_array(array, kSession);
}
Result<StoredSession> stored_session_from_value(const nlohmann::json& value) {
  return json::read_record_value(value, kSession);
}
std::optional<std::size_t> stored_session_key(std::string_view key) {
  return json::field_number(kSession, key);
}

Result<UploadPreferences> upload_preferences_from_json(std::string_view text) {
  return json::read_record_text(text, kPreferences);
}

}  // namespace quorvel::settings
