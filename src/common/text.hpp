// The program's one home for text: UTF-8 validation, lossy decoding of bytes
// from outside (answers, the operating system, FFmpeg, file names) and
// Unicode white-space trimming. Ill-formed input becomes U+FFFD by the
// "maximal subpart" rule (Unicode, WHATWG): one replacement per maximal
// prefix of a well-formed sequence, else one per byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quorvel::text {

// Byte length of the well-formed sequence that starts at `s[i]`, or 0.
std::size_t sequence_length(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8, every maximal ill-formed subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The first `count` Unicode scalar values of `lossy_utf8(bytes)`.
std::string utf8_prefix(std::string_view bytes, std::size_t count);

// Byte `i` of `s` starts a character or is its end.
bool is_char_boundary(std::string_view s, std::size_t i);

// `text` without the White_Space characters at both ends. Bytes that are not
// UTF-8 are no white space and stay.
std::string trim_white_space(std::string_view text);

// Appends `chunk` and keeps at most `limit` bytes, cutting at a character
// boundary so that no partial character remains at the front.
void append_bounded(std::string& tail, std::string_view chunk, std::size_t limit);

// Whether `value` may go into a header line or a request's address: valid
// UTF-8 with no C0 control (tab included: no value the program sends holds
// one, and readers strip it at the ends), no DEL, no C1 control (U+0080 to
// U+009F; U+0085 is a line end to some readers) and no U+2028 or U+2029.
bool is_header_safe(std::string_view value);

// The one refusal of an unsafe value, where it enters and where it would be
// sent: "Invalid {what}: it holds a line break or another control character."
Status check_header_value(std::string_view what, std::string_view value);

// The number of UTF-16 code units of well-formed UTF-8 `text`.
std::size_t utf16_length(std::string_view text);

}  // namespace quorvel::text
