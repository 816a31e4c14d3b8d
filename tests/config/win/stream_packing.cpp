/*
 * The Windows counterpart of the packing helpers. pack_stream compresses with zlib at its best
 * level. sha256_source hashes with CNG and encodes with CryptBinaryToStringA, and it returns the
 * same quoted hash form as the other build.
 */
#include "../stream_packing.hpp"

#include <windows.h>
// After windows.h, which they build on.
#include <bcrypt.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <zlib.h>

namespace quorvel::testing {

std::string pack_stream(const std::string& text) {
  // compressBound gives the largest possible output, and compress2 overwrites size with the actual
  // length.
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(text.data()), text.size(), Z_BEST_COMPRESSION),
            Z_OK);
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[32];
  BCRYPT_ALG_HANDLE sha256 = nullptr;
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0), 0);
  EXPECT_EQ(BCryptHash(sha256, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())),
                       static_cast<ULONG>(text.size()), digest, sizeof digest),
            0);
  BCryptCloseAlgorithmProvider(sha256, 0);
  DWORD n = 0;
  // With a null buffer this call only reports the size needed, counting the terminating null. The
  // second call writes the text and sets n to its length without the null, so resize drops it.
  CryptBinaryToStringA(digest, sizeof digest, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr,
                       &n);
  std::string b64(n, '\0');
  CryptBinaryToStringA(digest, sizeof digest, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, b64.data(),
                       &n);
  b64.resize(n);
  return "'sha256-" + b64 + "'";
}

}  // namespace quorvel::testing
