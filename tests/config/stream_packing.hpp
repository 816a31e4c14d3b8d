// What the asset tests need of the build's packing: a stored file as the
// asset packer makes it, and a policy hash as the packer writes it.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::testing {

// `text` stored as the table stores a file (stream_packing.cpp: Brotli;
// win/stream_packing.cpp: zlib).
std::string pack_stream(const std::string& text);

// "'sha256-<base64>'" of `text`.
std::string sha256_source(std::string_view text);

}  // namespace quorvel::testing
