// The application context: everything the build fixes, handed to the shell once at start.
#pragma once

#include <string_view>

#include "config/asset_table.hpp"
#include "shell/context.hpp"

namespace quorvel::config {

inline constexpr std::string_view kIdentifier = "com.venno.quorvel-desktop";
inline constexpr std::string_view kProductName = "Quorvel";
inline constexpr std::string_view kVersion = "0.2.22";

shell::AppContext build_app_context();
// The same over another asset table (tests).
shell::AppContext build_app_context(const AssetTable& table);

}  // namespace quorvel::config
