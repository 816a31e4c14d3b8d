// Text across the Win32 boundary: the program's UTF-8 against the system's
// UTF-16, and the system's error texts.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace quorvel::shell::win {

inline std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
  return out;
}

inline std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The program's one text of a system error: "{description} (os error {code})".
inline std::string os_error_text(DWORD code) { return platform::os_error_text(int(code)); }

inline std::string last_error_text() { return os_error_text(GetLastError()); }

// Copies `text` into a fixed field of a system record, cut to fit with its NUL.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::wstring& text) {
  std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
  text.copy(field, n);
  field[n] = L'\0';
}

}  // namespace quorvel::shell::win
