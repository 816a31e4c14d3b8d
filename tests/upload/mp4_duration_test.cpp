/*
 * Tests mp4_duration_ms, which reads the movie header inside the movie box of an MP4 file and
 * returns its duration in milliseconds or nothing. Files are built from big-endian boxes with the
 * helpers below.
 */
#include "upload/mp4_duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace quorvel::upload {
namespace {

// Writes v big-endian in the given number of bytes, e.g. be(512, 4) gives bytes 00 00 02 00.
std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// The 4-byte size counts the 8-byte header, so an empty payload gives size 8.
std::string box(const std::string& type, const std::string& payload) {
  return be(8 + payload.size(), 4) + type + payload;
}

// Version 0: 32-bit times and duration; mvhd_v0(1000, 2500) is 2500 / 1000 s, that is 2500 ms.
std::string mvhd_v0(std::uint32_t scale, std::uint32_t duration) {
  return box("mvhd", be(0, 4) + be(1, 4) + be(2, 4) + be(scale, 4) + be(duration, 4) +
                         std::string(80, '\0'));
}

std::string mvhd_v1(std::uint32_t scale, std::uint64_t duration) {
  // Version 1 sits in the top byte of the first word and widens the times and duration to 64 bits;
  // 90000 * 3600 at scale 90000 is 3600 s.
  return box("mvhd", be(0x01000000, 4) + be(1, 8) + be(2, 8) + be(scale, 4) + be(duration, 8) +
                         std::string(80, '\0'));
}

const std::string kFtyp = box("ftyp", "isom" + be(512, 4) + "isomiso2avc1mp41");

TEST(Mp4Duration, MovieHeaderCases) {
  const std::string moov = box("moov", box("trak", std::string(40, 't')) + mvhd_v0(1000, 2500));
  // A size field of 1 means a 64-bit size follows: 16 header bytes plus 5000 of payload.
  const std::string big_mdat = be(1, 4) + "mdat" + be(16 + 5000, 8) + std::string(5000, 'm');
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::uint64_t> ms;
  } cases[] = {
      {"version 0 after another child", kFtyp + moov, 2500},
      {"version 1, 90 kHz, one hour", kFtyp + box("moov", mvhd_v1(90000, 90000ull * 3600)),
       3600000},
      {"after a box with a 64-bit size", kFtyp + big_mdat + moov, 2500},
      {"last box sized to the end of the file", kFtyp + be(0, 4) + "moov" + mvhd_v0(600, 1200),
       2000},
      {"no movie box", kFtyp + box("mdat", "xxxx"), std::nullopt},
      {"movie box without a header", kFtyp + box("moov", box("trak", "")), std::nullopt},
      {"header cut short", kFtyp + box("moov", box("mvhd", std::string(10, '\0'))), std::nullopt},
      {"time scale 0", kFtyp + box("moov", mvhd_v0(0, 5)), std::nullopt},
      {"duration unknown", kFtyp + box("moov", mvhd_v0(1000, 0xFFFFFFFF)), std::nullopt},
      {"box larger than the file", kFtyp + be(4000, 4) + "moov" + mvhd_v0(1000, 1), std::nullopt},
      {"box smaller than its own header", be(4, 4) + "ftyp" + moov, std::nullopt},
      {"file cut inside a box header", kFtyp.substr(0, 6), std::nullopt},
  };
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const auto& c : cases) {
    const auto file = dir.path() / "f.mp4";
    testing::write_bytes(file, c.bytes);
    EXPECT_EQ(mp4_duration_ms(file), c.ms) << c.what;
  }
  EXPECT_EQ(mp4_duration_ms(dir.path() / "missing.mp4"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::upload
