// The recording preset reader over arbitrary page values: what it accepts
// becomes capture settings inside what the capture supports.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"
#include "recorder/recording_preset.hpp"

using namespace quorvel;

// Only parsed JSON reaches the preset reader, so text that does not parse is dropped. A refusal
// must carry a text. An accepted preset must map to settings with a finite fps between kMinFps and
// kMaxFps, a size from 640x360 to 3840x2160, and a quality from 18 to 40.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto preset = recorder::recording_preset_from_json(value);
  if (!preset) {
    FUZZ_CHECK(!preset.error().empty(), "a refusal without a text");
    return 0;
  }
  // The bounds are checked on the settings derived from the preset, not on the preset's own
  // fields.
  auto s = recorder::capture_settings_from(*preset);
  FUZZ_CHECK(std::isfinite(s.fps) && s.fps >= recorder::kMinFps && s.fps <= recorder::kMaxFps,
             "frame rate outside the capture's range");
  FUZZ_CHECK(s.width >= 640 && s.width <= 3840 && s.height >= 360 && s.height <= 2160,
             "size outside the capture's range");
  FUZZ_CHECK(s.quality >= 18 && s.quality <= 40, "quality outside the capture's range");
  return 0;
}
