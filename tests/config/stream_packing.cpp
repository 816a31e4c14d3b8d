/*
 * Builds test inputs with Brotli and OpenSSL. pack_stream compresses text the way stored assets
 * are compressed, and sha256_source formats a SHA-256 digest as a quoted policy hash source.
 */
#include "stream_packing.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace quorvel::testing {

std::string pack_stream(const std::string& text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::string out(size, '\0');
  // Quality 11 and a 22-bit window. size goes in as the buffer's capacity and comes back as the
  // compressed length, which resize then keeps.
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_DEFAULT_MODE, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  unsigned char b64[64];
  // For 32 bytes this writes 44 characters and a terminator, within the 64-byte buffer, and
  // returns the length without the terminator.
  int len = EVP_EncodeBlock(b64, digest, int(n));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), size_t(len)) + "'";
}

}  // namespace quorvel::testing
