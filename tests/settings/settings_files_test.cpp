/*
 * Checks the settings files at two levels: the JSON forms of the stored session and upload
 * preferences, and the load, save and clear functions that act on a directory. The stored session
 * can be read from text, where errors end with a line and column, or from an already parsed value,
 * where the same messages carry no position. The fixture tests give each test a fresh TempDir.
 * They write or read the raw bytes of desktop-session.json, api-base.txt and
 * upload-preferences.json beside the functions, so the exact bytes on disk are compared with what
 * the functions write and accept.
 */
#include "settings/settings_files.hpp"

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/os.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::settings {
namespace {

using nlohmann::json;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The smallest accepted session: these four members must be present and hold strings, while
// expiresAt, profileId, firstName and lastName may be left out.
const char* kFourRequired = R"({"accessToken":"a","refreshToken":"r","email":"e","userId":"u"})";

TEST(StoredSessionJson, WritesEveryKeyInOrderWithNulls) {
  auto s = stored_session_from_json(kFourRequired);
  ASSERT_TRUE(s.ok()) << s.error();
  // Members left out of the text come back empty, not as empty strings.
  EXPECT_FALSE(s->expiresAt || s->profileId || s->firstName || s->lastName);
  // Output always lists all eight keys in one fixed order, with expiresAt third, and writes null
  // for empty members instead of dropping them.
  EXPECT_EQ(stored_session_to_json(*s),
            R"({"accessToken":"a","refreshToken":"r","expiresAt":null,"email":"e","userId":"u",)"
            R"("profileId":null,"firstName":null,"lastName":null})");
}

TEST(StoredSessionJson, ExpiresAtOverTheWholeI64Range) {
  // Both ends of the i64 range, plus zero and minus one, must come back as the same digits
  // followed by a comma, since email follows expiresAt in the written order.
  for (const char* n : {"9223372036854775807", "-9223372036854775808", "0", "-1"}) {
    auto text = std::string(R"({"accessToken":"a","refreshToken":"r","expiresAt":)") + n +
                R"(,"email":"e","userId":"u"})";
    auto s = stored_session_from_json(text);
    ASSERT_TRUE(s.ok()) << n << ": " << s.error();
    EXPECT_NE(stored_session_to_json(*s).find(std::string("\"expiresAt\":") + n + ","),
              std::string::npos);
    // The parsed-argument path gives the same value.
    auto v = stored_session_from_value(json::parse(text));
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->expiresAt, s->expiresAt);
  }
}

// Each case pins the exact message from stored_session_from_value, so the tests fail on any change
// to these texts.
TEST(StoredSessionJson, ArgumentErrorTexts) {
  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {R"({"accessToken":"a","refreshToken":"r"})", "missing field `email`"},
      {R"({"accessToken":"a","refreshToken":"r","email":"e","userId":"u","expiresAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"accessToken":"a","refreshToken":"r","email":"e","userId":"u","expiresAt":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"accessToken":"a","refreshToken":"r","email":"e","userId":"u","expiresAt":1e3})",
       "invalid type: floating point `1000.0`, expected i64"},
      {R"({"accessToken":"a","refreshToken":"r","email":"e","userId":"u","expiresAt":"5"})",
       "invalid type: string \"5\", expected i64"},
      // Visited in byte order: `email` before `refreshToken`; wrong before missing.
      {R"({"accessToken":"a","refreshToken":5,"email":null})",
       "invalid type: null, expected a string"},
      {R"({"refreshToken":5})", "invalid type: integer `5`, expected a string"},
      {R"(["a","r",null,"e","u",null,null])",
       "invalid length 7, expected struct StoredSession with 8 elements"},
      {R"(["a","r",null,"e","u",null,null,null,9])",
       "invalid length 9, expected fewer elements in array"},
      {R"(["a",5])", "invalid type: integer `5`, expected a string"},
      {R"("session")", "invalid type: string \"session\", expected struct StoredSession"},
      {R"(null)", "invalid type: null, expected struct StoredSession"},
      {R"({"accessToken":"a","refreshToken":"r","email":"e","userId":"u","profileId":7})",
       "invalid type: integer `7`, expected a string"},
  };
  // Every case must fail, and with exactly its message; ASSERT stops at the first case that
  // wrongly succeeds, since got.error() would be meaningless then.
  for (const auto& c : cases) {
    auto got = stored_session_from_value(json::parse(c.value));
    ASSERT_FALSE(got.ok()) << c.value;
    EXPECT_EQ(got.error(), c.error) << c.value;
  }
  // Unknown members are ignored whatever they hold; nulls in places 3, 6, 7, 8 are fine.
  EXPECT_TRUE(
      stored_session_from_value(
          json::parse(
              R"({"accessToken":"a","refreshToken":"r","email":"e","userId":"u","x":{"y":[1]},"Email":5})"))
          .ok());
  // The array form is positional in the written key order, so place 5 is userId and the three
  // trailing nulls fill profileId, firstName and lastName.
  auto arr = stored_session_from_value(json::parse(R"(["a","r",null,"e","u",null,null,null])"));
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->userId, "u");
}

TEST(StoredSessionJson, FileTextRules) {
  // Text order, duplicates, trailing characters and long arrays all fail.
  EXPECT_EQ(stored_session_from_json(R"({"accessToken":"a","refreshToken":"r"})").error(),
            "missing field `email` at line 1 column 38");
  EXPECT_EQ(stored_session_from_json(R"({"accessToken":"a","accessToken":"b"})").error(),
            "duplicate field `accessToken` at line 1 column 32");
  EXPECT_FALSE(stored_session_from_json(std::string(kFourRequired) + "x").ok());
  // Whitespace before and after the value, including CR, LF and tab, is accepted; only other
  // trailing characters fail.
  EXPECT_TRUE(stored_session_from_json(std::string(" \n") + kFourRequired + "\r\n\t ").ok());
  EXPECT_FALSE(stored_session_from_json(R"(["a","r",null,"e","u",null,null,null,null])").ok());
  // A -0 in the expiresAt place is read as the float -0.0 and refused; column 11 is the 0 at the
  // end of the number.
  EXPECT_EQ(stored_session_from_json(R"(["a","r",-0,"e","u",null,null,null])").error(),
            "invalid type: floating point `-0.0`, expected i64 at line 1 column 11");
  // stored_session_key gives a member's 1-based place in the written order and is case-sensitive:
  // the lowercase spelling is not found.
  EXPECT_EQ(stored_session_key("accessToken"), 1u);
  EXPECT_EQ(stored_session_key("lastName"), 8u);
  EXPECT_FALSE(stored_session_key("accesstoken"));
}

// A missing autoUpload reads as true, whether the object is empty or the array form has no
// elements; a one-element array is positional. Null, strings, duplicates, a leading byte-order
// mark and a bare boolean all fail.
TEST(UploadPreferencesJson, Forms) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
  } cases[] = {
      {R"({"autoUpload":false})", true, false},
      {"{\n  \"autoUpload\": true\n}", true, true},
      {R"({})", true, true},
      {R"([])", true, true},
      {R"([false])", true, false},
      {R"({"other":1,"autoUpload":false})", true, false},
      {R"([true,false])", false, false},
      {R"({"autoUpload":null})", false, false},
      {R"({"autoUpload":"false"})", false, false},
      {R"({"autoUpload":false,"autoUpload":false})", false, false},
      {"\xEF\xBB\xBF{\"autoUpload\":false}", false, false},
      {R"(false)", false, false},
  };
  for (const auto& c : cases) {
    auto got = upload_preferences_from_json(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    // The value is compared only where success was both expected and got; a mismatch in ok alone
    // is already reported above.
    if (got.ok() && c.ok) {
      EXPECT_EQ(got->autoUpload, c.value) << c.text;
    }
  }
  // Column 5 is the last letter of false, where the parser sees a whole boolean instead of an
  // object.
  EXPECT_EQ(upload_preferences_from_json("false").error(),
            "invalid type: boolean `false`, expected struct UploadPreferences at line 1 column 5");
  // This text form is compact, but the file the saver writes is pretty-printed (see
  // PreferencesFileBytes).
  EXPECT_EQ(upload_preferences_to_json(false), R"({"autoUpload":false})");
}

class SettingsFiles : public ::testing::Test {
 protected:
  // A new empty directory for each test, so files from one test never reach another.
  TempDir dir;
  std::filesystem::path file(const char* name) const { return dir.path() / name; }
};

// With nothing on disk, the session and API base are absent, preferences fall back to true, and
// clearing succeeds.
TEST_F(SettingsFiles, NoFilesAtAll) {
  EXPECT_FALSE(load_stored_session(dir.path()));
  EXPECT_FALSE(load_api_base(dir.path()));
  EXPECT_TRUE(load_upload_preferences(dir.path()));
  EXPECT_TRUE(clear_stored_session(dir.path()).ok());
}

TEST_F(SettingsFiles, SessionRoundTripIsOwnerOnly) {
  // The quote in the token tests escaping, -5 a negative expiry, the left-out firstName a null,
  // and the last name a non-ASCII character.
  StoredSession s{"tok\"en", "ref", -5, "e@x", "u1", "p", std::nullopt, "Ł"};
  ASSERT_TRUE(save_stored_session(dir.path(), s).ok());
  EXPECT_EQ(read_bytes(file("desktop-session.json")), stored_session_to_json(s));
  // The session file is readable and writable by its owner alone.
  EXPECT_TRUE(testing::owner_only(file("desktop-session.json")));
  EXPECT_EQ(load_stored_session(dir.path()), s);
  // Rewriting replaces the file whole and leaves no temporary file behind.
  s.accessToken = "x";
  ASSERT_TRUE(save_stored_session(dir.path(), s).ok());
  EXPECT_EQ(load_stored_session(dir.path())->accessToken, "x");
  // Exactly one directory entry remains after the second save.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(SettingsFiles, InvalidSessionFilesLoadAsNone) {
  // In order: missing fields, a duplicate key, a nine-element array, an empty file and a lone 0xFF
  // byte that is not valid UTF-8. Each loads as no session instead of an error.
  for (const char* text :
       {R"({"accessToken":"a","refreshToken":"r"})", R"({"accessToken":"a","accessToken":"a"})",
        R"(["a","r",null,"e","u",null,null,null,null])", "", "{\"accessToken\":\"\xff\"}"}) {
    write_bytes(file("desktop-session.json"), text);
    EXPECT_FALSE(load_stored_session(dir.path())) << text;
  }
  // A single trailing newline is still accepted.
  write_bytes(file("desktop-session.json"), std::string(kFourRequired) + "\n");
  EXPECT_TRUE(load_stored_session(dir.path()));
}

TEST_F(SettingsFiles, ApiBaseIsTrimmed) {
  // Surrounding whitespace, including CRLF, is trimmed, and text that is only whitespace reads as
  // no API base.
  write_bytes(file("api-base.txt"), "https://api.example/\r\n");
  EXPECT_EQ(load_api_base(dir.path()), "https://api.example/");
  write_bytes(file("api-base.txt"), " \n\t");
  EXPECT_FALSE(load_api_base(dir.path()));
  write_bytes(file("api-base.txt"), "\xEF\xBB\xBFhttps://x");
  // A leading byte-order mark is not whitespace and stays in the value.
  EXPECT_EQ(load_api_base(dir.path()), "\xEF\xBB\xBFhttps://x");
  ASSERT_TRUE(save_api_base(dir.path(), "  https://y/ \n").ok());
  EXPECT_EQ(read_bytes(file("api-base.txt")), "https://y/");
  // Saving trims as well, so an all-space value leaves an empty file, which loads as absent.
  ASSERT_TRUE(save_api_base(dir.path(), "   ").ok());
  EXPECT_EQ(read_bytes(file("api-base.txt")), "");
  EXPECT_FALSE(load_api_base(dir.path()));
}

TEST_F(SettingsFiles, PreferencesFileBytes) {
  ASSERT_TRUE(save_upload_preferences(dir.path(), false).ok());
  // The file is pretty-printed with a two-space indent: 25 bytes for false and 24 for true, one
  // letter shorter.
  EXPECT_EQ(read_bytes(file("upload-preferences.json")), "{\n  \"autoUpload\": false\n}");
  EXPECT_EQ(read_bytes(file("upload-preferences.json")).size(), 25u);
  EXPECT_FALSE(load_upload_preferences(dir.path()));
  ASSERT_TRUE(save_upload_preferences(dir.path(), true).ok());
  EXPECT_EQ(read_bytes(file("upload-preferences.json")).size(), 24u);
  EXPECT_TRUE(load_upload_preferences(dir.path()));
  write_bytes(file("upload-preferences.json"), R"({"autoUpload":"false"})");
  // A file that fails to parse loads as the default true, not as an error.
  EXPECT_TRUE(load_upload_preferences(dir.path()));
  write_bytes(file("upload-preferences.json"), "[false]");
  // The positional array form is accepted from the file as well.
  EXPECT_FALSE(load_upload_preferences(dir.path()));
}

TEST_F(SettingsFiles, WriteFailureGivesOsErrorText) {
  auto missing = dir.path() / "no-such-folder";
  auto s = save_upload_preferences(missing, true);
  ASSERT_FALSE(s.ok());
  // On a missing folder the error is the platform's own OS text; elsewhere than Windows that is
  // errno 2 with its number appended.
  EXPECT_EQ(s.error(), platform::os_error_text(testing::kFolderMissingCode));
  if (!testing::kWindows) {
    EXPECT_EQ(s.error(), "No such file or directory (os error 2)");
  }
  // The session and API base savers fail the same way.
  EXPECT_FALSE(save_stored_session(missing, {}).ok());
  EXPECT_FALSE(save_api_base(missing, "x").ok());
}

// Clearing removes the session and the API base but leaves the upload preferences.
TEST_F(SettingsFiles, ClearDeletesBothAndStopsAtFirstFailure) {
  ASSERT_TRUE(save_stored_session(dir.path(), {"a", "r", {}, "e", "u", {}, {}, {}}).ok());
  ASSERT_TRUE(save_api_base(dir.path(), "https://x").ok());
  // Read-only is deleted all the same.
  std::filesystem::permissions(file("desktop-session.json"), std::filesystem::perms::owner_read,
                               std::filesystem::perm_options::replace);
  write_bytes(file("upload-preferences.json"), "{}");
  ASSERT_TRUE(clear_stored_session(dir.path()).ok());
  EXPECT_FALSE(std::filesystem::exists(file("desktop-session.json")));
  EXPECT_FALSE(std::filesystem::exists(file("api-base.txt")));
  EXPECT_TRUE(std::filesystem::exists(file("upload-preferences.json")));

  // A session "file" that cannot be deleted keeps the API base in place.
  std::filesystem::create_directories(file("desktop-session.json") / "x");
  // A directory with content at the session path cannot be removed like a file. Clearing then
  // fails with an OS error before it reaches api-base.txt, which shows the session is deleted
  // first.
  ASSERT_TRUE(save_api_base(dir.path(), "https://x").ok());
  auto s = clear_stored_session(dir.path());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("(os error "), std::string::npos) << s.error();
  EXPECT_TRUE(std::filesystem::exists(file("api-base.txt")));
}

}  // namespace
}  // namespace quorvel::settings
