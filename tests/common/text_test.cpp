#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::text {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// One replacement per maximal subpart of a well-formed sequence, else one per
// byte: the rule of the Unicode standard and of WHATWG's decoder.
TEST(Text, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA5", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xA5"},
      {"a\xE2\x82"
       "b",
       "a" + R + "b"},                      // a cut three-byte sequence: one
      {"\xE2\x82", R},                      // cut at the end: one
      {"caf\xE9", "caf" + R},               // Latin-1
      {"\xF0\x9F\x8E", R},                  // cut four-byte sequence: one
      {"\xC0\x80", R + R},                  // overlong lead: every byte
      {"\xE0\x80\x80", R + R + R},          // overlong: the second byte is no part
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\xF5\x80", R + R},
      {"\x80\xBF", R + R},  // lone continuation bytes
      {"\xFF"
       "end",
       R + "end"},
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
}

TEST(Text, PrefixCountsScalarValues) {
  EXPECT_EQ(utf8_prefix("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(utf8_prefix("a\xE2\x82"
                        "bc",
                        3),
            "a" + R + "b");
  EXPECT_EQ(utf8_prefix("ab", 300), "ab");
  EXPECT_EQ(utf8_prefix("ab", 0), "");
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r https://x/ \r\n"), "https://x/");
  EXPECT_EQ(trim_white_space("\u00A0\u2003\u3000a b\u2028\u205F\u0085\u1680\u202F"), "a b");
  EXPECT_EQ(trim_white_space("\u200Bx\u200B"),
            "\u200Bx\u200B");  // zero width space is not White_Space
  EXPECT_EQ(trim_white_space("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // nor is a byte-order mark
  EXPECT_EQ(trim_white_space(" \xE2\x80 "), "\xE2\x80");          // nor a cut sequence
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(Text, CharacterBoundaries) {
  const std::string s = "a\xC3\xA9";
  EXPECT_TRUE(is_char_boundary(s, 0));
  EXPECT_TRUE(is_char_boundary(s, 1));
  EXPECT_FALSE(is_char_boundary(s, 2));
  EXPECT_TRUE(is_char_boundary(s, 3));
  EXPECT_FALSE(is_char_boundary(s, 4));
}

// Only controls and the two Unicode line separators are refused: characters
// that share their first byte with them pass.
TEST(Text, HeaderSafeValues) {
  using namespace std::string_literals;
  const struct {
    std::string value;
    bool safe;
  } cases[] = {
      {"Bearer eyJ.a-b_c~d+/=", true},
      {"", true},
      {"caf\xC3\xA9 \xC2\xA0\xC2\xA9", true},  // é, U+00A0 and U+00A9 beside the C1 block
      {"\xE2\x80\xA7\xE2\x80\xAA \xF0\x9F\x98\x80", true},  // U+2027, U+202A, an emoji
      {"a\rb", false},
      {"a\nb", false},
      {"a\0b"s, false},
      {"a\tb", false},
      {"a\x01", false},
      {"a\x7F", false},
      {"a\xC2\x80", false},  // the first and last C1 controls
      {"a\xC2\x9F", false},
      {"a\xE2\x80\xA8", false},
      {"a\xE2\x80\xA9", false},
      {"a\x85", false},  // not UTF-8 (a Latin-1 reader's line end)
      {"a\xE2\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_header_safe(c.value), c.safe);
    auto checked = check_header_value("access token", c.value);
    EXPECT_EQ(checked.ok(), c.safe);
    if (!checked) {
      EXPECT_EQ(checked.error(),
                "Invalid access token: it holds a line break or another control character.");
    }
  }
}

TEST(Text, Utf16Length) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("ab"), 2u);
  EXPECT_EQ(utf16_length("\xC3\xA9\xE2\x80\xA8"), 2u);
  EXPECT_EQ(utf16_length("a\xF0\x9F\x98\x80"), 3u);  // a surrogate pair counts two
}

}  // namespace
}  // namespace quorvel::text
