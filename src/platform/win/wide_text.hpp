// What the Windows bodies share: text between UTF-8 (what the rest of the
// program holds) and UTF-16 (what Windows takes), and the calling thread's
// last error as an error code.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::platform::win {

// Ill-formed input becomes U+FFFD either way.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// GetLastError() in the system category, which compares equal to std::errc values.
inline std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

inline std::error_code error_of(DWORD code) {
  return {static_cast<int>(code), std::system_category()};
}

}  // namespace quorvel::platform::win
