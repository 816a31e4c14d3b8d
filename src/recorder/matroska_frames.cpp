#include "recorder/matroska_frames.hpp"

#include <cstdint>
#include <optional>
#include <system_error>

#include "platform/files.hpp"

namespace quorvel::recorder {

namespace {

constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kBlockGroup = 0xA0;
constexpr std::uint32_t kBlock = 0xA1;
constexpr std::uint32_t kSimpleBlock = 0xA3;

struct Reader {
  platform::FileHandle handle;
  std::uint64_t size = 0;
  // A read that failed, as against one past the end: the walk then knows
  // nothing about the file.
  mutable bool failed = false;

  bool byte_at(std::uint64_t offset, unsigned char& out) const {
    std::error_code ec;
    const bool read =
        platform::read_some_at(handle, reinterpret_cast<char*>(&out), 1, offset, ec) == 1;
    if (ec) failed = true;
    return read;
  }
};

// An EBML variable-length number at `at`: its length, its value with (for
// element ids) or without (for sizes) the length marker, and whether every
// value bit is set (an unknown size).
struct VarInt {
  std::uint64_t value = 0;
  int length = 0;
  bool all_ones = false;
};

std::optional<VarInt> varint_at(const Reader& r, std::uint64_t at, int max_length,
                                bool keep_marker) {
  unsigned char first = 0;
  if (!r.byte_at(at, first) || first == 0) return std::nullopt;
  int length = 1;
  while (!(first & (0x80 >> (length - 1)))) ++length;
  if (length > max_length) return std::nullopt;
  VarInt v;
  v.length = length;
  v.value = keep_marker ? first : (first & (0xFF >> length));
  bool ones = ((first | (0xFF << (8 - length))) & 0xFF) == 0xFF;
  for (int i = 1; i < length; ++i) {
    unsigned char b = 0;
    if (!r.byte_at(at + static_cast<std::uint64_t>(i), b)) return std::nullopt;
    v.value = (v.value << 8) | b;
    ones = ones && b == 0xFF;
  }
  v.all_ones = ones;
  return v;
}

// Walks the elements from `at` to `end`, descending into the segment, its
// clusters and block groups.
bool holds_block(const Reader& r, std::uint64_t at, std::uint64_t end, int depth) {
  while (at < end) {
    auto id = varint_at(r, at, 4, true);
    if (!id) return false;
    auto size = varint_at(r, at + static_cast<std::uint64_t>(id->length), 8, false);
    if (!size) return false;
    const std::uint64_t data = at + static_cast<std::uint64_t>(id->length + size->length);
    const bool master = id->value == kSegment || id->value == kCluster || id->value == kBlockGroup;
    // A writer that stopped mid-stream leaves the segment and cluster sizes
    // open, or states more than it wrote.
    const bool fits = !size->all_ones && data <= end && size->value <= end - data;
    // A block: track number, time code and flags, then the frame's bytes.
    if (id->value == kSimpleBlock || id->value == kBlock) return fits && size->value > 4;
    if (master && depth < 3) {
      if (holds_block(r, data, fits ? data + size->value : end, depth + 1)) return true;
    }
    if (!fits) return false;
    at = data + size->value;
  }
  return false;
}

}  // namespace

FrameCheck matroska_holds_frame(const std::filesystem::path& file) {
  std::error_code ec;
  Reader r{platform::open_for_reading(file, platform::Links::Follow, ec)};
  if (ec) return FrameCheck::Unreadable;
  r.size = platform::file_size(r.handle);
  if (holds_block(r, 0, r.size, 0)) return FrameCheck::HoldsFrame;
  return r.failed ? FrameCheck::Unreadable : FrameCheck::NoFrame;
}

}  // namespace quorvel::recorder
