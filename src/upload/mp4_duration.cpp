/*
 * Reads the duration stated in an MP4 file's movie header without loading the file. It walks the
 * top-level boxes to find "moov", walks moov's children to find "mvhd", then reads the header's
 * version byte and the fixed fields after it. Every read goes through File::read_at at an absolute
 * offset, and each box must end inside its container, so a damaged size never sends a read past
 * the parent box. Any failure gives no value.
 */
#include "upload/mp4_duration.hpp"

#include <array>
#include <cstring>

#include "platform/files.hpp"

namespace quorvel::upload {

namespace {

struct File {
  platform::FileHandle handle;

  // Loops because a read may return fewer bytes than asked; a read of 0 fails the whole call, and
  // ec is not looked at.
  bool read_at(std::uint64_t offset, void* out, std::size_t n) const {
    auto* p = static_cast<char*>(out);
    std::error_code ec;
    while (n > 0) {
      const std::size_t got = platform::read_some_at(handle, p, n, offset, ec);
      if (got == 0) return false;
      p += got;
      n -= got;
      offset += got;
    }
    return true;
  }
};

std::uint64_t big_endian(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

struct Box {
  std::uint64_t payload = 0;  // offset of the content
  std::uint64_t end = 0;
  char type[4] = {};
};

// The box starting at `at`, which must end at or before `limit`.
std::optional<Box> box_at(const File& f, std::uint64_t at, std::uint64_t limit) {
  // Testing limit < 8 first keeps limit - 8 from wrapping around. The box's 8-byte header, holding
  // its size and type, must fit before the limit.
  if (limit < 8 || at > limit - 8) return std::nullopt;
  unsigned char head[16];
  if (!f.read_at(at, head, 8)) return std::nullopt;
  Box box;
  std::memcpy(box.type, head + 4, 4);
  std::uint64_t size = big_endian(head, 4);
  box.payload = at + 8;
  // Size 1 means a 64-bit size follows the type, making a 16-byte header. Size 0 means the box
  // runs to the end of its container.
  if (size == 1) {
    if (at > limit - 16 || !f.read_at(at + 8, head + 8, 8)) return std::nullopt;
    size = big_endian(head + 8, 8);
    box.payload = at + 16;
  } else if (size == 0) {
    size = limit - at;  // to the end of its container
  }
  // Rejects a size smaller than the box's own header, or one that runs past the container. For
  // example, a box at 100 with size 24 has its payload at 108 and ends at 124.
  if (size < box.payload - at || size > limit - at) return std::nullopt;
  box.end = at + size;
  return box;
}

std::optional<Box> find_child(const File& f, std::uint64_t from, std::uint64_t limit,
                              const char (&type)[5]) {
  // Siblings are visited in order, each starting where the last one ended; a box that does not
  // parse ends the search.
  while (auto box = box_at(f, from, limit)) {
    if (std::memcmp(box->type, type, 4) == 0) return box;
    if (box->end <= from) return std::nullopt;
    from = box->end;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> mp4_duration_ms(const std::filesystem::path& file) {
  std::error_code ec;
  const File f{platform::open_for_reading(file, platform::Links::Follow, ec)};
  if (ec) return std::nullopt;
  const std::uint64_t size = platform::file_size(f.handle);
  auto moov = find_child(f, 0, size, "moov");
  if (!moov) return std::nullopt;
  auto mvhd = find_child(f, moov->payload, moov->end, "mvhd");
  if (!mvhd) return std::nullopt;

  // version and flags, two times, the time scale, the duration
  std::array<unsigned char, 32> h{};
  const std::uint64_t available = mvhd->end - mvhd->payload;
  if (available < 1 || !f.read_at(mvhd->payload, h.data(), 1)) return std::nullopt;
  const bool wide = h[0] == 1;
  // Version 0 uses 4-byte times, which puts the scale at 12 and the duration at 16 (20 bytes).
  // Version 1 uses 8-byte times, which puts them at 20 and 24 (32 bytes).
  const std::size_t need = wide ? 32 : 20;
  if (h[0] > 1 || available < need || !f.read_at(mvhd->payload, h.data(), need))
    return std::nullopt;
  const std::uint64_t scale = big_endian(h.data() + (wide ? 20 : 12), 4);
  const std::uint64_t duration = wide ? big_endian(h.data() + 24, 8) : big_endian(h.data() + 16, 4);
  // A duration field of all ones, at its width, marks an unknown length.
  const std::uint64_t unknown = wide ? ~std::uint64_t{0} : 0xFFFFFFFFu;
  if (scale == 0 || duration == unknown) return std::nullopt;
  // Multiplying in 128 bits keeps duration times 1000 from overflowing. For example, 90000 units
  // at scale 600 give 150000 ms.
  const auto ms = static_cast<unsigned __int128>(duration) * 1000 / scale;
  if (ms > ~std::uint64_t{0}) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace quorvel::upload
