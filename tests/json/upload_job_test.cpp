/*
 * Tests for the upload job's JSON text: the writer's compact and indented forms, the reader's
 * round trip, defaults, exact error texts with their line and column, status forms, array form and
 * nesting limit. They also cover the member-name lookup, the clock text and job ids. Most reader
 * tests start from kRequired, a minimal set of members that reads on its own, and change one
 * thing. sample_job gives a fully filled job whose text does not depend on when it is made.
 */
#include "upload/upload_job.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel::upload {
namespace {

// createdAt is set to a fixed text so the job's written form is the same on every run.
UploadJob sample_job() {
  UploadJob j = new_upload_job({
      .id = "0b5c8f0e-7d0e-4b8e-9a53-2f4c8e6f1a01",
      .label = "2024-05-02 · 09:00–10:00 · 3600s",
      .localPath = "/data/pending/x/recording.mp4",
      .fileSizeBytes = 1234,
      .durationSeconds = 3600,
      .startedAt = "2024-05-02T09:00:00",
      .endedAt = "2024-05-02T10:00:00",
      .shiftId = "shift-1",
  });
  j.createdAt = "1714640400000";
  return j;
}

// A job file holding `members` (text of the members, without braces).
std::string job_text(const std::string& members) { return "{" + members + "}"; }

// No enclosing braces and no trailing comma, so tests wrap it with job_text and append further
// members after a comma.
const char* kRequired =
    R"("id":"a","label":"l","localPath":"p","mimeType":"video/mp4","fileSizeBytes":1,)"
    R"("durationSeconds":2,"startedAt":"s","endedAt":"e","status":"pending",)"
    R"("bytesUploaded":0,"attempts":0,"createdAt":"100","percent":0)";

TEST(UploadJobWriter, CompactAndIndentedForms) {
  UploadJob j = new_upload_job({.id = "id-1",
                                .label = "L",
                                .localPath = "/p",
                                .fileSizeBytes = 5,
                                .durationSeconds = 6,
                                .startedAt = "s",
                                .endedAt = "e"});
  j.createdAt = "42";
  // The compact form writes every member in declared order with no spaces, and absent optionals
  // appear as null rather than being left out.
  EXPECT_EQ(
      upload_job_to_json(j),
      R"({"id":"id-1","label":"L","localPath":"/p","mimeType":"video/mp4","fileSizeBytes":5,)"
      R"("durationSeconds":6,"startedAt":"s","endedAt":"e","shiftId":null,"status":"pending",)"
      R"("recordingId":null,"uploadUrl":null,"uploadUrlCreatedAt":null,"driveFileId":null,)"
      R"("bytesUploaded":0,"attempts":0,"lastError":null,"nextRetryAt":null,"createdAt":"42",)"
      R"("percent":0,"timeRegistered":false,"segmentIndex":null})");
  auto pretty = upload_job_to_pretty_json(j);
  // One member per line between the braces: 22 members plus two brace lines give 24 lines, so 23
  // newlines.
  EXPECT_EQ(std::count(pretty.begin(), pretty.end(), '\n'), 23);  // 24 lines
  // 17 characters: the brace, a newline, a two-space indent, then "id", a colon and a space, the
  // value and a comma.
  EXPECT_EQ(pretty.substr(0, 17), "{\n  \"id\": \"id-1\",");
  EXPECT_TRUE(pretty.ends_with(",\n  \"segmentIndex\": null\n}")) << pretty;
  EXPECT_EQ(pretty.find('\r'), std::string::npos);
}

TEST(UploadJobWriter, EscapesOnlyQuoteBackslashAndControls) {
  UploadJob j = sample_job();
  // Quote, backslash, tab and byte 0x01 must be escaped; slash, the non-ASCII letter and 0x7f are
  // above the control range and stay as they are.
  j.label = std::string("a\"b\\c\td\x01/é\x7f");
  auto text = upload_job_to_json(j);
  EXPECT_NE(text.find(R"("label":"a\"b\\c\td\u0001/é)"
                      "\x7f"
                      R"(")"),
            std::string::npos)
      << text;
}

TEST(UploadJobReader, RoundTripsEveryField) {
  UploadJob j = sample_job();
  j.status = UploadStatus::Failed;
  j.recordingId = "rec";
  j.uploadUrl = "https://u/\"x\"";
  j.uploadUrlCreatedAt = "17";
  j.driveFileId = "d";
  // The largest u64, u32 and u8 values check that the writer and reader keep the full range.
  j.bytesUploaded = UINT64_MAX;
  j.attempts = UINT32_MAX;
  j.lastError = "line\nbreak";
  j.nextRetryAt = "99";
  j.percent = 255;
  j.timeRegistered = true;
  j.segmentIndex = 7;
  // Reading the indented form also shows that the reader takes the newlines and indentation the
  // pretty writer puts out.
  auto back = upload_job_from_json(upload_job_to_pretty_json(j));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, j);
  // Writing the job read back gives the same compact text, so no member changes in the round trip.
  EXPECT_EQ(upload_job_to_json(*back), upload_job_to_json(j));
}

TEST(UploadJobReader, DefaultsOfOptionalFields) {
  auto j = upload_job_from_json(job_text(kRequired));
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_FALSE(j->timeRegistered);
  EXPECT_FALSE(j->segmentIndex.has_value());
  EXPECT_FALSE(j->shiftId.has_value());
  // Null optional texts read as none; unknown members are skipped.
  auto k = upload_job_from_json(
      job_text(std::string(kRequired) + R"(,"shiftId":null,"ID":5,"extra":{"a":[1,{"b":null}]})"));
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_FALSE(k->shiftId.has_value());
  EXPECT_EQ(upload_job_to_json(*k).find("extra"), std::string::npos);
}

// Each error names the cause, then a 1-based line and a column at the last character read: in
// {"id":"a","id":"b"} the duplicate is reported at column 14, the second key's closing quote, and
// a missing field at the closing brace.
TEST(UploadJobReader, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `id` at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct UploadJob at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct UploadJob at line 1 column 3"},
      {"null", "invalid type: null, expected struct UploadJob at line 1 column 4"},
      {R"({"id":"a","label":"l"})", "missing field `localPath` at line 1 column 22"},
      {R"({"id":"a","percent":1})", "missing field `label` at line 1 column 22"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":null,"id":"b"})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"ID":"a"})", "missing field `id` at line 1 column 10"},
      {R"({"percent":256})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"({"percent":150,"attempts":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 28"},
      {R"({"attempts":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {R"({"fileSizeBytes":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 20"},
      {R"({"fileSizeBytes":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 20"},
      {R"({"fileSizeBytes":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"fileSizeBytes":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 37"},
      {R"({"timeRegistered":null})", "invalid type: null, expected a boolean at line 1 column 22"},
      {R"({"label":[1]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"status":"Ready"})",
       "unknown variant `Ready`, expected one of `ready`, `pending`, `creating`, `uploading`, "
       "`finalizing`, `completed`, `failed` at line 1 column 17"},
      {R"({"status":""})",
       "unknown variant ``, expected one of `ready`, `pending`, `creating`, `uploading`, "
       "`finalizing`, `completed`, `failed` at line 1 column 12"},
      {R"({"status":null})", "expected value at line 1 column 11"},
      {R"({"status":3})", "expected value at line 1 column 11"},
      {R"({"status":{"failed":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 21"},
      {R"({"status":{"failed":null,"x":1}})", "expected value at line 1 column 24"},
      {"{\n  \"id\": \"a\",\n  \"attempts\": \"3\"\n}",
       "invalid type: string \"3\", expected u32 at line 3 column 17"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a" "b"})", "expected `,` or `}` at line 1 column 11"},
      {R"({id:1})", "key must be a string at line 1 column 2"},
      {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
      {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":"\ud800"})", "unexpected end of hex escape at line 1 column 13"},
      {R"({"x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12"},
      {"{\"x\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 8"},
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":1e999})", "number out of range at line 1 column 10"},
      {"{\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
  };
  // Every case must fail with exactly this text, since callers may show it.
  for (const auto& c : cases) {
    auto got = upload_job_from_json(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(UploadJobReader, MissingRequiredNamesFirstInDeclaredOrderAtClosingBrace) {
  std::string members = kRequired;
  // Removes the 13 characters of "attempts":0, so only that member is missing.
  members.erase(members.find(R"("attempts":0,)"), 13);
  auto text = "{\n" + members + "\n}";
  auto got = upload_job_from_json(text);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "missing field `attempts` at line 3 column 1");
}

TEST(UploadJobReader, StatusForms) {
  // A status is a lowercase string or an object whose single key is the name and whose value is
  // null; spaces inside that object are allowed.
  for (auto [text, status] : {std::pair{"\"ready\"", UploadStatus::Ready},
                              {"\"failed\"", UploadStatus::Failed},
                              {"\"finalizing\"", UploadStatus::Finalizing},
                              {"{\"completed\":null}", UploadStatus::Completed},
                              {"{ \"uploading\" : null }", UploadStatus::Uploading}}) {
    std::string members = kRequired;
    auto at = members.find("\"pending\"");
    // Replaces the 9 characters of "pending", quotes included.
    members.replace(at, 9, text);
    auto got = upload_job_from_json(job_text(members));
    ASSERT_TRUE(got.ok()) << text << ": " << got.error();
    EXPECT_EQ(got->status, status) << text;
  }
}

TEST(UploadJobReader, WhitespaceAndTrailingCharacters) {
  auto base = job_text(kRequired);
  EXPECT_TRUE(upload_job_from_json(" \t\r\n" + base + "\n\r\t ").ok());
  // Only whitespace may follow the value; anything else is reported at the first extra character,
  // column base.size() + 1.
  EXPECT_EQ(upload_job_from_json(base + "x").error(),
            "trailing characters at line 1 column " + std::to_string(base.size() + 1));
  EXPECT_EQ(upload_job_from_json(base + "{}").error(),
            "trailing characters at line 1 column " + std::to_string(base.size() + 1));
}

TEST(UploadJobReader, ArrayForm) {
  // Twenty positional values in declared member order, ending at percent; the last two members,
  // timeRegistered and segmentIndex, may be left out of the array.
  std::string v20 =
      R"("a","l","p","video/mp4",1,2,"s","e",null,"ready",null,null,null,null,0,0,null,null,"100",0)";
  auto j = upload_job_from_json("[" + v20 + "]");
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_EQ(j->status, UploadStatus::Ready);
  EXPECT_FALSE(j->timeRegistered);
  EXPECT_FALSE(j->segmentIndex);
  auto j22 = upload_job_from_json("[" + v20 + ",true,3]");
  ASSERT_TRUE(j22.ok()) << j22.error();
  EXPECT_TRUE(j22->timeRegistered);
  EXPECT_EQ(j22->segmentIndex, 3u);
  auto v19 = v20.substr(0, v20.rfind(','));
  // With 19 values the error falls on the closing bracket: "[" plus v19 plus "]" puts it at column
  // v19.size() + 2.
  EXPECT_EQ(upload_job_from_json("[" + v19 + "]").error(),
            "invalid length 19, expected struct UploadJob with 22 elements at line 1 column " +
                std::to_string(v19.size() + 2));
  EXPECT_EQ(upload_job_from_json("[]").error(),
            "invalid length 0, expected struct UploadJob with 22 elements at line 1 column 2");
  auto long23 = "[" + v20 + ",true,3,4]";
  // A 23rd value is refused as trailing characters, reported at the column of that extra value,
  // the last one before the closing bracket.
  EXPECT_EQ(upload_job_from_json(long23).error(),
            "trailing characters at line 1 column " + std::to_string(long23.size() - 1));
  // An element of the wrong type fails before the array's length is checked.
  EXPECT_EQ(upload_job_from_json("[5]").error(),
            "invalid type: integer `5`, expected a string at line 1 column 2");
}

TEST(UploadJobReader, DeepNestingInSkippedValueIsBounded) {
  // 200 nested arrays inside a skipped member exceed the reader's depth limit, while 100 are still
  // read; skipped values are bounded like read ones.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  auto got = upload_job_from_json(job_text(std::string(kRequired) + ",\"x\":" + deep));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().rfind("recursion limit exceeded", 0), 0u) << got.error();
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(upload_job_from_json(job_text(std::string(kRequired) + ",\"x\":" + ok)).ok());
}

TEST(UploadJobKey, MatchesExactly) {
  // The key is the member's 1-based place in declared order, as in the compact form: id 1, status
  // 10, segmentIndex 22.
  EXPECT_EQ(upload_job_key("id"), 1u);
  EXPECT_EQ(upload_job_key("segmentIndex"), 22u);
  EXPECT_EQ(upload_job_key("status"), 10u);
  // Matching is exact, so case and a trailing space both miss.
  EXPECT_FALSE(upload_job_key("ID"));
  EXPECT_FALSE(upload_job_key("status "));
}

TEST(NowMillisText, DecimalDigitsOfTheClock) {
  auto now = now_millis_text();
  // At least 13 characters and only digits: no sign, point or spaces.
  EXPECT_GE(now.size(), 13u);
  EXPECT_TRUE(std::all_of(now.begin(), now.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

TEST(JobIds, NewIdsAreVersion4AndPlain) {
  auto a = new_job_id(), b = new_job_id();
  EXPECT_NE(a, b);
  // 36 characters is the hyphenated UUID text; position 14 holds the version digit 4 and position
  // 19 the variant digit, one of 8, 9, a or b.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_TRUE(is_plain_job_id(a));
  // Empty names, the dot names, path separators, colons and an embedded NUL are refused, so an id
  // can stand as a single path component.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", ":", "c:x", "/"})
    EXPECT_FALSE(is_plain_job_id(bad)) << bad;
  EXPECT_FALSE(is_plain_job_id(std::string_view("a\0b", 3)));
  // Only "." and ".." are refused among dot names; three dots pass.
  EXPECT_TRUE(is_plain_job_id("..."));
}

}  // namespace
}  // namespace quorvel::upload
