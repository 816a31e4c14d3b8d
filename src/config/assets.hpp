// What the shell serves for a request of a page to its own origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/asset_table.hpp"
#include "shell/context.hpp"

namespace quorvel::config {

inline constexpr std::string_view kScriptNoncePlaceholder = "__QUORVEL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUORVEL_STYLE_NONCE__";

// The embedded file for `url` (index.html for a path that names none), with
// its MIME type and, for HTML, the policy for this one response.
std::optional<shell::AssetResponse> resolve_asset(std::string_view url);
std::optional<shell::AssetResponse> resolve_asset(const AssetTable& table,
                                                  std::optional<std::string_view> policy,
                                                  std::string_view url);

// Decodes one stored file of the table (asset_stream.cpp: a Brotli stream;
// the Windows build, which has no Brotli decoder, stores zlib streams);
// nullopt when it is damaged.
std::optional<std::string> decode_asset_stream(const unsigned char* data, std::size_t size);

std::string mime_type_for(std::string_view path);

// Fills the nonce placeholders of an HTML page with fresh numbers and returns
// the policy that admits them and the hashes.
std::string apply_policy(std::string& html, std::string_view policy,
                         std::span<const CspHash> global_hashes,
                         std::span<const CspHash> page_hashes);

}  // namespace quorvel::config
