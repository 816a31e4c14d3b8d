#include "platform/data_dir.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace quorvel::platform {

Result<std::filesystem::path> user_data_dir() {
  wchar_t* folder = nullptr;
  // Default flags, no user token: the folder of the user the program runs as.
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
  Result<std::filesystem::path> dir = err("unknown path");
  if (SUCCEEDED(hr) && folder != nullptr) dir = std::filesystem::path(folder);
  ::CoTaskMemFree(folder);
  return dir;
}

}  // namespace quorvel::platform
