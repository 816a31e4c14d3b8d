// Where the tests' expectations differ between the systems they run on.
#pragma once

#include <filesystem>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace quorvel::testing {

#ifdef _WIN32
inline constexpr bool kWindows = true;
// ERROR_PATH_NOT_FOUND: a folder on the way to a file is missing.
inline constexpr int kFolderMissingCode = 3;

// Whether the file's access list lets in no one but its owner (and the
// system itself): no entry for any other user or group. (Wine keeps no access
// list of its own: it derives one from the file's mode.)
inline bool owner_only(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  PSID owner_rights = nullptr, system = nullptr;
  ::ConvertStringSidToSidW(L"S-1-3-4", &owner_rights);
  ::ConvertStringSidToSidW(L"S-1-5-18", &system);
  bool only = dacl != nullptr;
  for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      only = false;
      break;
    }
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* sid = reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    only = ::EqualSid(sid, owner) || ::EqualSid(sid, owner_rights) || ::EqualSid(sid, system);
  }
  ::LocalFree(owner_rights);
  ::LocalFree(system);
  ::LocalFree(descriptor);
  return only;
}
#else
inline constexpr bool kWindows = false;
// ENOENT.
inline constexpr int kFolderMissingCode = 2;

// Mode 0600.
inline bool owner_only(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
}
#endif

}  // namespace quorvel::testing
