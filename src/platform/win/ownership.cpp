/*
 * Tells whether the owner recorded in a handle's security descriptor matches one of the program's
 * own SIDs: the token's user or its default owner. Those SIDs are copied out of the process token
 * as raw bytes.
 */
#include "platform/win/ownership.hpp"

#include <aclapi.h>

#include <vector>

namespace quorvel::platform::win {

namespace {

std::vector<std::vector<unsigned char>> own_sids() {
  std::vector<std::vector<unsigned char>> sids;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sids;
  for (auto klass : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    ::GetTokenInformation(token, klass, nullptr, 0, &size);
    // The first GetTokenInformation call only asks for the size; a class that reports no size, or
    // whose second call fails, is skipped.
    std::vector<unsigned char> info(size);
    if (size == 0 || !::GetTokenInformation(token, klass, info.data(), size, &size)) continue;
    PSID sid = klass == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    sids.emplace_back(bytes, bytes + ::GetLengthSid(sid));
  }
  ::CloseHandle(token);
  return sids;
}

}  // namespace

bool owned_by_this_user(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  // The token is read once and its SIDs are kept for every later call.
  static const auto mine = own_sids();
  bool owned = false;
  for (const auto& sid : mine)
    if (::EqualSid(owner, const_cast<unsigned char*>(sid.data()))) owned = true;
  ::LocalFree(descriptor);
  return owned;
}

}  // namespace quorvel::platform::win
