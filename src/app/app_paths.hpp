// Where the program keeps its data.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "shell/app_handle.hpp"

namespace quorvel::app {

// The application identifier of the context, registered as shared state by
// `run` so that anything holding the handle can find the data folder.
struct AppIdentity {
  std::string identifier;
};

// The user's data folder (platform::user_data_dir) joined with
// `identifier`; nothing is created. "unknown path" when there is none.
Result<std::filesystem::path> app_data_dir_for(const std::string& identifier);

// The same for the application's registered identifier ("unknown path" when
// none is registered).
Result<std::filesystem::path> app_data_dir(const shell::AppHandle& app);

// Creates `dir` and every missing parent; an existing folder is no error.
// The error text is the system's message and its code, "File exists (os error 17)".
Status create_dir_all(const std::filesystem::path& dir);

}  // namespace quorvel::app
