// The Windows build's table holds zlib streams: Debian builds no Brotli for
// Windows, and zlib is the decoder it does build.
#include <zlib.h>

#include <cstdint>

#include "config/assets.hpp"

namespace quorvel::config {

std::optional<std::string> decode_asset_stream(const unsigned char* data, std::size_t size) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  std::string out;
  int result = Z_OK;
  do {
    unsigned char buffer[65536];
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - stream.avail_out);
  } while (result == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0));
  inflateEnd(&stream);
  // The stream must end where the stored bytes end.
  if (result != Z_STREAM_END || stream.avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace quorvel::config
