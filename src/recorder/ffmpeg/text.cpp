/*
 * Validates, repairs, trims and bounds UTF-8 text on one shared decoder: sequence_at checks one
 * character at a position, rejecting overlong forms, surrogates and values past U+10FFFF through a
 * narrowed second-byte range, and on failure reports how many bytes to skip. is_valid_utf8 and
 * utf8_lossy walk it from the start, trim_unicode also decodes code points to test for white
 * space, and append_bounded keeps a tail that begins on a character boundary.
 */
#include "recorder/ffmpeg/text.hpp"

#include <cstdint>

namespace quorvel::recorder {

namespace {

// Length of the valid sequence at `i`, or 0 with `bad` set to how many bytes
// form the maximal invalid part.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only encode values below 0x80 (overlong forms), so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // E0 needs A0 or more to rule out overlong forms, and ED at most 9F to exclude the surrogates
    // D800 to DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // A truncated sequence counts its present bytes as one invalid part: E2 82 at the end gives
    // bad = 2.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // bad stops before the offending byte, so that byte begins the next scan.
      bad = k;
      return 0;
    }
  }
  return len;
}

std::uint32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    std::size_t len = sequence_at(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    std::size_t len = sequence_at(bytes, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t bad = 0;
    std::size_t len = sequence_at(text, begin, bad);
    if (len == 0 || !is_white_space(decode(text, begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    std::size_t bad = 0;
    std::size_t len = sequence_at(text, start, bad);
    if (len != end - start || !is_white_space(decode(text, start, len))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

void append_bounded(std::string& tail, std::string_view chunk, std::size_t limit) {
  tail.append(chunk);
  if (tail.size() <= limit) return;
  std::size_t cut = tail.size() - limit;
  while (cut < tail.size() && is_continuation(tail[cut])) ++cut;
  tail.erase(0, cut);
}

}  // namespace quorvel::recorder
