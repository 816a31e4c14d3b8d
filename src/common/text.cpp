/*
 * Reads UTF-8 one sequence at a time through sequence_at, which checks a sequence against the
 * well-formed byte ranges and, when it fails, reports how many bytes one replacement covers.
 * Validation, lossy conversion, prefix cutting and trimming all build on it. decode turns a
 * sequence that has already been checked into its code point. The remaining helpers look only at
 * lead and continuation bits.
 */
#include "common/text.hpp"

#include <cstdint>

namespace quorvel::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The well-formed sequence at `i`: its length, or 0 with `bad` set to the
// length of the maximal subpart to replace (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    // C0, C1, F5 to FF and stray continuation bytes never start a sequence, so each one is
    // replaced on its own.
    bad = 1;
    return 0;
  }
  // When the byte at offset k is missing or out of range, the first k bytes are the maximal
  // subpart; for example, E2 82 41 gives bad = 2, so one replacement covers E2 82 and 41 is read
  // next.
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      bad = k;
      return 0;
    }
  }
  return len;
}

// Expects a sequence that sequence_at has accepted; the masks strip the length-marking bits, so C3
// A9 gives (0x03 << 6) | 0x29 = 0xE9.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]));
  };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The characters with the Unicode White_Space property.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t sequence_length(std::string_view s, std::size_t i) {
  std::size_t bad = 0;
  // An index at or past the end gives 0 instead of reading beyond the string.
  return i < s.size() ? sequence_at(s, i, bad) : 0;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // ASCII bytes skip the full sequence check.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = sequence_at(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_prefix(std::string_view bytes, std::size_t count) {
  std::string out;
  out.reserve(bytes.size() < count ? bytes.size() : count);
  std::size_t taken = 0;
  // taken counts output characters, and each replacement counts as one, so the loop stops either
  // at the end of the input or after count characters.
  for (std::size_t i = 0; i < bytes.size() && taken < count; ++taken) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(bytes, i, bad);
    if (len == 0) {
      out.append(kReplacement);
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  // Input never holds more characters than bytes, so a count of bytes.size() converts all of it.
  return utf8_prefix(bytes, bytes.size());
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  return i == s.size() || (i < s.size() && !is_continuation(s[i]));
}

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(text, begin, bad);
    // The leading scan stops at the first ill-formed byte, because such bytes never count as white
    // space.
    if (len == 0 || !is_white_space(decode(text, begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    // Steps back over continuation bytes to a candidate start; if the sequence found there does
    // not end exactly at end, the tail is ill-formed and trimming stops.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    std::size_t bad = 0;
    const std::size_t len = sequence_at(text, start, bad);
    if (len != end - start || !is_white_space(decode(text, start, len))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

void append_bounded(std::string& tail, std::string_view chunk, std::size_t limit) {
  tail.append(chunk);
  if (tail.size() <= limit) return;
  // The cut starts at the first byte to keep and moves forward past continuation bytes, so the
  // result can be shorter than limit: tail 61 C3 A9 62 with limit 2 gives cut 2, moves on to 3,
  // and leaves only 62.
  std::size_t cut = tail.size() - limit;
  while (cut < tail.size() && is_continuation(tail[cut])) ++cut;
  tail.erase(0, cut);
}

bool is_header_safe(std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t len = sequence_length(value, i);
    // Ill-formed UTF-8 fails here, so decode only ever sees checked sequences.
    if (len == 0) return false;
    const std::uint32_t c = decode(value, i, len);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029)
      return false;
    i += len;
  }
  return true;
}

Status check_header_value(std::string_view what, std::string_view value) {
  if (is_header_safe(value)) return {};
  return err("Invalid " + std::string(what) +
             ": it holds a line break or another control character.");
}

// Counts lead bytes instead of decoding: each non-continuation byte starts one unit, and a
// four-byte lead adds the second half of a surrogate pair, so a four-byte character counts 2 and a
// three-byte one counts 1.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80 || b >= 0xC0) ++units;  // a character starts here
    if (b >= 0xF0) ++units;              // beyond the basic plane: a surrogate pair
  }
  return units;
}

}  // namespace quorvel::text
