// The recording preset the page passes to a start, and the capture settings
// made from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "recorder/capture_settings.hpp"

namespace quorvel::recorder {

struct RecordingPresetInput {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  std::uint32_t crf = 0;
};

// Object or four-element array; the error is the reader's detail text.
Result<RecordingPresetInput> recording_preset_from_json(const nlohmann::json& value);

// Clamped into what the capture supports; the defaults without a preset.
CaptureSettings capture_settings_from(const std::optional<RecordingPresetInput>& preset);

// The constant answer of `get_recording_preset`, as compact JSON.
std::string default_recording_preset_json();

}  // namespace quorvel::recorder
