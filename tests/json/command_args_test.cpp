/*
 * Pins the exact texts of describe_value and of ArgReader, which reads one command argument from a
 * page payload. Each case builds a payload from JSON text, or nullopt for a byte body, reads one
 * key, and compares either the value or the whole error. Errors take the form that wrapped builds:
 * the key and the command, then a detail. The detail is a missing-key or byte-payload message
 * naming the command, or an invalid type or invalid value message built from describe_value.
 */
#include "json/command_args.hpp"

#include <gtest/gtest.h>

#include "json/describe.hpp"

namespace quorvel::json {
namespace {

using nlohmann::json;

TEST(Describe, FoundValueTexts) {
  struct Case {
    const char* json_text;
    const char* description;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"12.5", "floating point `12.5`"},
      {"5.0", "floating point `5.0`"},
      {"1e3", "floating point `1000.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"0.1", "floating point `0.1`"},
      {"18446744073709551616", "floating point `18446744073709551616.0`"},
      {"\"a\\\"b\\\\c\\n\\u0001/\"", "string \"a\\\"b\\\\c\\n\\u0001/\""},
      {"\"\"", "string \"\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_value(json::parse(c.json_text)), c.description) << c.json_text;
}

// The float text must parse back to the same double and contain a point or exponent, so it never
// reads as an integer; 1e-300 and 2.5e300 cover the exponent form.
TEST(Describe, ShortestFloatReadsBack) {
  for (double d : {0.1, 1.0 / 3.0, 123456789.125, 1e-300, 2.5e300}) {
    auto text = shortest_float_text(d);
    EXPECT_EQ(std::stod(text), d) << text;
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

constexpr const char* kCmd = "enqueue_upload_job";

// Builds the full refusal for this file's command, so each case states only its detail.
std::string wrapped(const char* key, const std::string& detail) {
  return std::string("invalid args `") + key + "` for command `" + kCmd + "`: " + detail;
}

// Payloads that are not objects, such as [] or a bare string, count as missing the key, while a
// present null is a type error; an empty string is accepted.
TEST(ArgReader, RequiredStringCases) {
  struct Case {
    const char* payload;  // nullptr: bytes payload
    const char* expect;   // nullptr: accepted
  } cases[] = {
      {R"({"path":"a b"})", nullptr},
      {R"({"path":""})", nullptr},
      {R"({})", "command enqueue_upload_job missing required key path"},
      {R"([])", "command enqueue_upload_job missing required key path"},
      {R"("path")", "command enqueue_upload_job missing required key path"},
      {R"({"path":null})", "invalid type: null, expected a string"},
      {R"({"path":7})", "invalid type: integer `7`, expected a string"},
      {R"({"path":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"path":["x"]})", "invalid type: sequence, expected a string"},
      {R"({"path":{}})", "invalid type: map, expected a string"},
      {nullptr,
       "command enqueue_upload_job expected a value for key path but the IPC call used a bytes "
       "payload"},
  };
  for (const auto& c : cases) {
    std::optional<json> payload;
    if (c.payload) payload = json::parse(c.payload);
    ArgReader args(kCmd, payload);
    auto got = args.required_string("path");
    if (!c.expect) {
      ASSERT_TRUE(got.ok()) << c.payload << ": " << got.error();
      EXPECT_EQ(*got, payload->at("path").get<std::string>());
    } else {
      ASSERT_FALSE(got.ok()) << (c.payload ? c.payload : "bytes");
      EXPECT_EQ(got.error(), wrapped("path", c.expect));
    }
  }
}

// -1 is an invalid value rather than an invalid type because it is an integer out of range; every
// float form, even 5.0 and 1e3, is a type error.
TEST(ArgReader, UnsignedCases) {
  struct Case {
    const char* value;
    const char* expect;  // nullptr: accepted
  } cases[] = {
      {"0", nullptr},
      {"3600", nullptr},
      {"18446744073709551615", nullptr},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"12.5", "invalid type: floating point `12.5`, expected u64"},
      {"5.0", "invalid type: floating point `5.0`, expected u64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"\"5\"", "invalid type: string \"5\", expected u64"},
      {"null", "invalid type: null, expected u64"},
  };
  for (const auto& c : cases) {
    auto payload = json::parse(std::string(R"({"durationSeconds":)") + c.value + "}");
    ArgReader args(kCmd, payload);
    auto got = args.required_u64("durationSeconds");
    if (!c.expect) {
      ASSERT_TRUE(got.ok()) << c.value << ": " << got.error();
      // Going through to_string checks UINT64_MAX digit for digit against the case text.
      EXPECT_EQ(std::to_string(*got), c.value);
    } else {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(got.error(), wrapped("durationSeconds", c.expect));
    }
  }
}

// u128 refuses negatives and non-integers the way u64 does but takes UINT64_MAX; null and an
// absent key give an accepted none.
TEST(ArgReader, OptionalU128) {
  ArgReader args("start_native_recording",
                 json::parse(R"({"a":-5,"b":null,"c":18446744073709551615,"d":1.5})"));
  EXPECT_EQ(args.optional_u128("a").error(),
            "invalid args `a` for command `start_native_recording`: invalid value: integer `-5`, "
            "expected u128");
  EXPECT_FALSE(args.optional_u128("b")->has_value());
  EXPECT_FALSE(args.optional_u128("missing")->has_value());
  EXPECT_EQ(**args.optional_u128("c"), UINT64_MAX);
  EXPECT_EQ(args.optional_u128("d").error(),
            "invalid args `d` for command `start_native_recording`: invalid type: floating point "
            "`1.5`, expected u128");
}

// The optional readers take absent and null as none but still refuse a wrong kind; the string
// "true" is no boolean.
TEST(ArgReader, OptionalKindsAcceptAbsentAndNull) {
  ArgReader args(kCmd, json::parse(R"({"s":null,"b":null,"s2":"x","b2":false,"bad":"true"})"));
  EXPECT_FALSE(args.optional_string("s")->has_value());
  EXPECT_FALSE(args.optional_string("absent")->has_value());
  EXPECT_EQ(**args.optional_string("s2"), "x");
  EXPECT_FALSE(args.optional_bool("b")->has_value());
  EXPECT_EQ(**args.optional_bool("b2"), false);
  EXPECT_EQ(args.optional_bool("bad").error(),
            wrapped("bad", "invalid type: string \"true\", expected a boolean"));
  EXPECT_EQ(args.optional_string("b2").error(),
            wrapped("b2", "invalid type: boolean `false`, expected a string"));
  // A bytes body fails even an optional argument.
  ArgReader bytes(kCmd, std::nullopt);
  EXPECT_EQ(bytes.optional_string("shiftId").error(),
            wrapped("shiftId",
                    "command enqueue_upload_job expected a value for key shiftId but the IPC call "
                    "used a bytes payload"));
}

// Unlike the optional form, a required bool refuses null with a type error, and an absent key
// gives the missing-key detail inside the argument prefix.
TEST(ArgReader, RequiredBool) {
  ArgReader args("set_upload_preferences",
                 json::parse(R"({"autoUpload":"true","ok":true,"n":null})"));
  EXPECT_EQ(args.required_bool("autoUpload").error(),
            "invalid args `autoUpload` for command `set_upload_preferences`: invalid type: string "
            "\"true\", expected a boolean");
  EXPECT_TRUE(*args.required_bool("ok"));
  EXPECT_EQ(args.required_bool("n").error(),
            "invalid args `n` for command `set_upload_preferences`: invalid type: null, expected a "
            "boolean");
  EXPECT_EQ(args.required_bool("gone").error(),
            "invalid args `gone` for command `set_upload_preferences`: command "
            "set_upload_preferences missing required key gone");
}

// A record reader supplies only the detail; ArgReader adds the prefix and writes the missing-key
// detail itself. A null optional record is an accepted none, even though this reader would refuse
// null.
TEST(ArgReader, RecordReaderDetailIsWrapped) {
  std::function<Result<int>(const json&)> reader = [](const json& v) -> Result<int> {
    if (!v.is_object()) return err("invalid type: " + describe_value(v) + ", expected struct X");
    return 1;
  };
  ArgReader args("store_desktop_session", json::parse(R"({"session":"s","p":null})"));
  EXPECT_EQ(args.required_record<int>("session", reader).error(),
            "invalid args `session` for command `store_desktop_session`: invalid type: string "
            "\"s\", expected struct X");
  EXPECT_EQ(args.required_record<int>("gone", reader).error(),
            "invalid args `gone` for command `store_desktop_session`: command "
            "store_desktop_session missing required key gone");
  EXPECT_FALSE(args.optional_record<int>("p", reader)->has_value());
}

}  // namespace
}  // namespace quorvel::json
