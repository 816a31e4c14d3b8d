// The table's files are Brotli streams (window 22 bits).
#include <brotli/decode.h>

#include <cstdint>

#include "config/assets.hpp"

namespace quorvel::config {

// Decodes in steps of 64 KiB: each pass appends whatever the decoder wrote, and the loop repeats
// only while the decoder asks for more output room. Any other result frees the state and gives
// nullopt, and that includes truncated input that still needs more bytes.
std::optional<std::string> decode_asset_stream(const unsigned char* data, std::size_t size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  const uint8_t* next_in = data;
  std::size_t avail_in = size;
  BrotliDecoderResult result;
  do {
    uint8_t buffer[65536];
    uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace quorvel::config
