// Reads the built program file's resources back as Windows reads them: its
// version resource, its icon group and its manifest.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

// Loads the built program as a data and image-resource module without running it, then reads three
// resources back through the calls Windows uses: the version block through VerQueryValueW, icon
// group 32512 with its six PNG images, and the manifest with its single dependency. The fixture
// loads the module in SetUp and frees it in TearDown. resource() copies any resource into a byte
// string for the tests to parse. GroupHeader and GroupEntry mirror the packed icon-group layout
// and are filled with memcpy.
class ProgramFile : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExA(QUORVEL_PROGRAM_FILE, nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    // A fatal failure in SetUp skips the test body, so no test ever runs with a null module.
    ASSERT_NE(module_, nullptr) << QUORVEL_PROGRAM_FILE << ": error " << GetLastError();
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  // The bytes of one resource, empty when it is missing. Types by number:
  // 16 version, 14 icon group, 3 icon image, 24 manifest.
  std::string resource(LPCWSTR type, LPCWSTR name) const {
    // FindResourceW takes the name before the type, the reverse of resource()'s parameters.
    HRSRC found = FindResourceW(module_, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const char* data = static_cast<const char*>(LockResource(loaded));
    // The length comes from SizeofResource rather than a terminator, so zero bytes inside the
    // resource are kept.
    return data ? std::string(data, SizeofResource(module_, found)) : std::string();
  }
  HMODULE module_ = nullptr;
};

TEST_F(ProgramFile, VersionResourceCarriesTheNumbersAndTexts) {
  // Checked separately because resource() accepts any language, while this requires US English
  // (1033).
  HRSRC found = FindResourceExW(module_, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1),
                                MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  ASSERT_NE(found, nullptr) << "no version resource of language 1033";
  std::string block = resource(MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1));
  ASSERT_FALSE(block.empty());

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT size = 0;
  // The root path "\\" returns the fixed-size VS_FIXEDFILEINFO part of the block.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(2, 0));
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 22));
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(2, 0));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 22));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));

  const struct {
    const wchar_t* name;
    const wchar_t* value;
  } strings[] = {
      {L"CompanyName", L"venno"},   {L"FileDescription", L"Quorvel"}, {L"FileVersion", L"0.2.22"},
      {L"ProductName", L"Quorvel"}, {L"ProductVersion", L"0.2.22"},
  };
  for (const auto& s : strings) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(s.name)));
    wchar_t* value = nullptr;
    UINT length = 0;
    // 040904b0 is language 0409 with code page 04b0, the Unicode string table.
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + s.name;
    ASSERT_TRUE(
        VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &length));
    EXPECT_EQ(std::wstring(value), s.value);
  }
}

#pragma pack(push, 2)
// Packing to 2 makes these 6 and 14 bytes, the on-disk sizes, so a six-entry group is 6 + 6 × 14 =
// 90 bytes.
struct GroupHeader {
  WORD reserved, type, count;
};
struct GroupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

// The bytes are cast to uint8_t first so that values above 0x7F do not sign-extend into the higher
// bits.
std::uint32_t big_endian(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint32_t(std::uint8_t(s[at + 3]));
}

TEST_F(ProgramFile, IconGroup32512HoldsSixPngImagesInOrder) {
  const std::string group = resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(32512));
  ASSERT_GE(group.size(), sizeof(GroupHeader));
  GroupHeader header;
  std::memcpy(&header, group.data(), sizeof header);
  EXPECT_EQ(header.type, 1);
  ASSERT_EQ(header.count, 6);
  ASSERT_EQ(group.size(), sizeof header + 6 * sizeof(GroupEntry));

  // The order is asserted too, since entry i is compared with sizes[i].
  const std::uint32_t sizes[] = {32, 16, 24, 48, 64, 256};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(sizes[i]);
    GroupEntry entry;
    std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
    // A width or height byte cannot hold 256, so 0 stands for it.
    EXPECT_EQ(entry.width == 0 ? 256u : entry.width, sizes[i]);
    EXPECT_EQ(entry.height == 0 ? 256u : entry.height, sizes[i]);
    EXPECT_EQ(entry.bits, 32);
    const std::string image = resource(MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(entry.id));
    ASSERT_EQ(image.size(), entry.bytes);
    // 33 bytes cover the 8-byte signature plus the whole IHDR chunk (length, type, 13 data bytes,
    // CRC), enough for every index read below.
    ASSERT_GE(image.size(), 33u);
    // A PNG whose header says the size, 8 bits per channel, RGBA.
    EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(image.substr(12, 4), "IHDR");
    // Width sits at offset 16 and height at offset 20, right after the chunk type.
    EXPECT_EQ(big_endian(image, 16), sizes[i]);
    EXPECT_EQ(big_endian(image, 20), sizes[i]);
    EXPECT_EQ(image[24], 8);
    EXPECT_EQ(image[25], 6);
  }
  // The shell's default icon name finds the same group.
  EXPECT_NE(LoadImageW(module_, MAKEINTRESOURCEW(32512), IMAGE_ICON, 48, 48, 0), nullptr);
}

TEST_F(ProgramFile, ManifestsOneDependencyIsCommonControls6) {
  const std::string manifest = resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty());
  const std::regex dependency("<dependency\\b");
  EXPECT_EQ(std::distance(std::sregex_iterator(manifest.begin(), manifest.end(), dependency),
                          std::sregex_iterator()),
            1)
      << manifest;
  std::smatch identity;
  // Captures the attribute text of the assemblyIdentity directly inside dependentAssembly.
  ASSERT_TRUE(std::regex_search(manifest, identity,
                                std::regex("<dependentAssembly>\\s*<assemblyIdentity([^>]*)/>")))
      << manifest;
  const std::string attributes = identity[1];
  for (const char* expected : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                               "processorArchitecture=\"\\*\"", "language=\"\\*\""}) {
    EXPECT_TRUE(std::regex_search(attributes, std::regex(std::string("\\b") + expected)))
        << expected << " in " << attributes;
  }
  // Nothing but the dependency: no other element under the assembly.
  const std::regex element("<([A-Za-z][A-Za-z0-9:]*)");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(manifest.begin(), manifest.end(), element);
       it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1]);
  EXPECT_EQ(names, (std::vector<std::string>{"assembly", "dependency", "dependentAssembly",
                                             "assemblyIdentity"}));
}

}  // namespace
