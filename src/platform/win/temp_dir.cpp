#include "platform/temp_dir.hpp"

#include <windows.h>

#include <string>

#include "platform/files.hpp"
#include "platform/win/ownership.hpp"
#include "platform/win/wide_text.hpp"

namespace quorvel::platform {

namespace {

Error refused(const std::filesystem::path& dir, const std::string& why) {
  return err("The temporary folder " + dir.string() + " cannot hold recordings: " + why +
             ". Remove it or set TMP to a folder of your own, then try again.");
}

}  // namespace

std::filesystem::path temp_dir() {
  // TMP, else TEMP, else the user's profile folder, else the Windows folder.
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
  // Without the trailing separator, as $TMPDIR usually is (a drive's root keeps it).
  const std::filesystem::path dir(std::wstring(buffer, n));
  const auto trimmed = dir.parent_path();
  return trimmed.has_relative_path() ? trimmed : dir;
}

std::filesystem::path own_temp_dir_path() { return temp_dir() / "quorvel"; }

// The user's temporary folder on Windows is the user's own (its access list
// keeps other users out): there is no shared folder to guard against.
Status check_temp_dir() { return {}; }

Result<std::filesystem::path> own_temp_dir() {
  const auto dir = own_temp_dir_path();
  if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return refused(dir,
                   "it cannot be made (" + os_error_text(static_cast<int>(::GetLastError())) + ")");
  std::error_code ec;
  const auto info = entry_info(dir, ec);
  if (ec) return refused(dir, os_error_text(ec.value()));
  if (info.type == EntryType::Link) return refused(dir, "it is a link");
  if (info.type != EntryType::Folder) return refused(dir, "it is not a folder");
  return dir;
}

bool owned_by_me(const FileHandle& file) {
  return win::owned_by_this_user(reinterpret_cast<HANDLE>(file.get()));
}

}  // namespace quorvel::platform
