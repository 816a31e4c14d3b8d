/*
 * Turns the page's preset JSON into a RecordingPresetInput, clamps that into CaptureSettings, and
 * builds the fixed default preset text. Parsing accepts either a four-element array in width,
 * height, fps, crf order or an object with those keys. It stops at the first field that fails, and
 * builds its errors with the json helpers' invalid_type, invalid_value, invalid_length and
 * missing_field.
 */
#include "recorder/recording_preset.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "json/describe.hpp"

namespace quorvel::recorder {

namespace {

// A negative or above-range integer is an invalid value, while a float such as 720.0 or any
// non-number is an invalid type.
Result<std::uint32_t> read_u32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max())
      return err(json::invalid_value(json::describe_unsigned(n), "u32"));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
      return err(json::invalid_value(json::describe_integer(n), "u32"));
    return static_cast<std::uint32_t>(n);
  }
  return err(json::invalid_type(json::describe_value(v), "u32"));
}

Result<double> read_f64(const nlohmann::json& v) {
  // Any JSON number is accepted, integers included, so an fps of 5 reads as 5.0.
  if (v.is_number()) return v.get<double>();
  return err(json::invalid_type(json::describe_value(v), "f64"));
}

// Used as the expected-type name in the length and type errors.
constexpr const char* kStruct = "struct RecordingPresetInput";

}  // namespace

Result<RecordingPresetInput> recording_preset_from_json(const nlohmann::json& value) {
  RecordingPresetInput preset;
  if (value.is_array()) {
    // Read in field order; a short array is reported when it runs out.
    const std::size_t n = value.size();
    auto missing = [&] {
      return err(json::invalid_length(n, std::string(kStruct) + " with 4 elements"));
    };
    // Each element is read before the next length check, so [1280, -1] reports the bad height
    // rather than the short array, while [1280, 720] reports a length of 2.
    if (n < 1) return missing();
    auto w = read_u32(value[0]);
    if (!w) return std::move(w).take_error();
    if (n < 2) return missing();
    auto h = read_u32(value[1]);
    if (!h) return std::move(h).take_error();
    if (n < 3) return missing();
    auto f = read_f64(value[2]);
    if (!f) return std::move(f).take_error();
    if (n < 4) return missing();
    auto c = read_u32(value[3]);
    if (!c) return std::move(c).take_error();
    // Extra elements are reported only after all four have read successfully.
    if (n > 4) return err(json::invalid_length(n, "fewer elements in array"));
    return RecordingPresetInput{*w, *h, *f, *c};
  }
  if (!value.is_object()) return err(json::invalid_type(json::describe_value(value), kStruct));
  // Keys are examined in the byte order of their names.
  bool has_width = false, has_height = false, has_fps = false, has_crf = false;
  // nlohmann objects iterate in sorted key order, so a bad crf is reported before a bad width;
  // keys other than the four are ignored.
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "crf") {
      auto c = read_u32(*it);
      if (!c) return std::move(c).take_error();
      preset.crf = *c;
      has_crf = true;
    } else if (key == "fps") {
      auto f = read_f64(*it);
      if (!f) return std::move(f).take_error();
      preset.fps = *f;
      has_fps = true;
    } else if (key == "height") {
      auto h = read_u32(*it);
      if (!h) return std::move(h).take_error();
      preset.height = *h;
      has_height = true;
    } else if (key == "width") {
      auto w = read_u32(*it);
      if (!w) return std::move(w).take_error();
      preset.width = *w;
      has_width = true;
    }
  }
  // Missing fields are checked only after every present key has read successfully, in width,
  // height, fps, crf order: {"width":1280} reports height as missing.
  if (!has_width) return err(json::missing_field("width"));
  if (!has_height) return err(json::missing_field("height"));
  if (!has_fps) return err(json::missing_field("fps"));
  if (!has_crf) return err(json::missing_field("crf"));
  return preset;
}

CaptureSettings capture_settings_from(const std::optional<RecordingPresetInput>& preset) {
  if (!preset) return CaptureSettings{};
  CaptureSettings s;
  // Each value is forced into its range, so crf 10 becomes 18 and width 5000 becomes 3840; fps is
  // bounded by kMinFps and kMaxFps.
  s.quality = std::clamp<std::uint32_t>(preset->crf, 18, 40);
  s.width = std::clamp<std::uint32_t>(preset->width, 640, 3840);
  s.height = std::clamp<std::uint32_t>(preset->height, 360, 2160);
  s.fps = std::min(std::max(kMinFps, preset->fps), kMaxFps);
  return s;
}

std::string default_recording_preset_json() {
  nlohmann::json preset = {{"codec", "libx264"},
                           {"container", "mp4"},
                           {"crf", 28},
                           {"fps", 5.0},
                           {"height", 720},
                           {"id", "quorvel-efficient"},
                           {"segmentTimeSeconds", SEGMENT_DURATION_SECONDS},
                           {"width", 1280}};
  // nlohmann sorts object keys, so dump gives them alphabetically and without spacing, whatever
  // order they are listed in above.
  return preset.dump();
}

}  // namespace quorvel::recorder
