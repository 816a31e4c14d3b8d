// Build-time tool: the executable's icon file, the app mark drawn by the
// program's own window-icon code at each size, stored as 32-bit PNG images.
//
//   quorvel_icon_packer <out.ico>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "config/window_icon.hpp"

namespace {

// The sizes in the order the icon group lists them.
constexpr std::uint32_t kSizes[] = {32, 16, 24, 48, 64, 256};

// PNG lengths and CRCs are big-endian, while the ICO header fields below are little-endian.
void put32be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xFF));
}
void put16le(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8 & 0xFF));
}
void put32le(std::string& out, std::uint32_t v) {
  put16le(out, v & 0xFFFF);
  put16le(out, v >> 16);
}

// The length counts only the data. The CRC-32 covers the four type bytes plus the data, but not
// the length.
void chunk(std::string& png, const char* type, const std::string& data) {
  put32be(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  put32be(png, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// Expects rgba to hold width*height*4 bytes. For example, a 16-pixel icon gives 64-byte rows, 65
// bytes with the filter byte, so 1040 raw bytes go into a single IDAT chunk.
bool png_of(const quorvel::shell::WindowIcon& icon, std::string& png) {
  std::string header;
  put32be(header, icon.width);
  put32be(header, icon.height);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  // Each row starts with filter type 0.
  std::string raw;
  const std::size_t row = std::size_t{icon.width} * 4;
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(icon.rgba.data() + y * row), row);
  }
  // compressBound gives the worst-case size, and compress2 at level 9 writes the actual size back
  // into size.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9) != Z_OK)
    return false;
  packed.resize(size);
  png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quorvel_icon_packer <out.ico>\n";
    return 2;
  }
  std::vector<std::string> images;
  for (std::uint32_t size : kSizes) {
    std::string png;
    if (!png_of(quorvel::config::app_mark(size), png)) {
      std::cerr << "quorvel_icon_packer: compressing the " << size << " pixel image failed\n";
      return 1;
    }
    images.push_back(std::move(png));
  }
  // The ICO directory header is reserved 0, type 1 and the image count.
  std::string ico;
  put16le(ico, 0);
  put16le(ico, 1);  // an icon
  put16le(ico, static_cast<std::uint32_t>(images.size()));
  // Image data starts after the 6-byte header and one 16-byte entry per image. With six sizes, the
  // first image begins at 102.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    // images was built in kSizes order, so index i matches its size.
    const std::uint32_t size = kSizes[i];
    // Width and height are single bytes, so 256 is written as 0.
    ico.push_back(static_cast<char>(size >= 256 ? 0 : size));  // 0 stands for 256
    ico.push_back(static_cast<char>(size >= 256 ? 0 : size));
    ico.push_back('\0');  // no palette
    ico.push_back('\0');
    put16le(ico, 1);   // planes
    put16le(ico, 32);  // bits per pixel
    put32le(ico, static_cast<std::uint32_t>(images[i].size()));
    put32le(ico, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& png : images) ico += png;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << ico;
  // flush returns the stream, which tests false when the open or the write failed.
  if (!out.flush()) {
    std::cerr << "quorvel_icon_packer: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
