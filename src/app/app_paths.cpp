/*
 * Resolves the data folder as the platform's user data folder joined with the handle's registered
 * identifier. It creates a folder's parents only when the folder itself fails for a missing
 * parent.
 */
#include "app/app_paths.hpp"

#include <system_error>

#include "platform/data_dir.hpp"
#include "platform/files.hpp"

namespace quorvel::app {
namespace {

bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

Result<std::filesystem::path> app_data_dir_for(const std::string& identifier) {
  auto base = platform::user_data_dir();
  if (!base) return std::move(base).take_error();
  return *base / identifier;
}

Result<std::filesystem::path> app_data_dir(const shell::AppHandle& app) {
  // A null handle and a handle without a registered AppIdentity both give "unknown path".
  auto identity = app ? app.try_state<AppIdentity>() : nullptr;
  if (!identity) return err("unknown path");
  return app_data_dir_for(identity->identifier);
}

Status create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // The folder itself first; parents only when one is missing. A racing
  // creator of the same folder is no error.
  auto made = platform::create_folder(dir);
  if (!made) return {};
  if (made == std::errc::no_such_file_or_directory) {
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (auto parents = create_dir_all(parent); !parents) return parents;
      made = platform::create_folder(dir);
      if (!made) return {};
    }
  }
  // Any other failure, including an existing or racing folder, passes only when a folder now
  // stands at `dir`; a plain file there still errs.
  if (is_dir(dir)) return {};
  return err(platform::os_error_text(made.value()));
}

}  // namespace quorvel::app
