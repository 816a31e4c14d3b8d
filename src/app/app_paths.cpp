#include "app/app_paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/files.hpp"

namespace quorvel::app {
namespace {

// An environment folder counts only when set and absolute, as the XDG rules ask.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// Creates `dir` alone; 0, or the system's error code. An existing folder counts as made.
int make_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);
  return ec.value();
}

}  // namespace

Result<std::filesystem::path> app_data_dir_for(const std::string& identifier) {
  std::filesystem::path base;
  if (auto data_home = absolute_env("XDG_DATA_HOME")) {
    base = *data_home;
  } else if (auto home = absolute_env("HOME")) {
    base = *home / ".local" / "share";
  } else {
    return err("unknown path");
  }
  return base / identifier;
}

Result<std::filesystem::path> app_data_dir(const shell::AppHandle& app) {
  auto identity = app ? app.try_state<AppIdentity>() : nullptr;
  if (!identity) return err("unknown path");
  return app_data_dir_for(identity->identifier);
}

Status create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // The folder itself first; parents only when one is missing. A racing
  // creator of the same folder is no error.
  int code = make_dir(dir);
  if (code == 0) return {};
  if (code == ENOENT) {
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (auto made = create_dir_all(parent); !made) return made;
      code = make_dir(dir);
      if (code == 0) return {};
    }
  }
  if (is_dir(dir)) return {};
  return err(platform::os_error_text(code));
}

}  // namespace quorvel::app
