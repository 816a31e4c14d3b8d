/*
 * Turns an UploadJob into JSON text and back, checks and mints job ids, and maps UploadStatus to
 * and from its text. Reading goes through the kFields table, which pairs each key with a reader,
 * while write_job emits the same keys in the same order, so a written job reads back field for
 * field. Status text is found by position in kStatusTexts, so that array's order and the enum's
 * values must agree. A status may be read either as a plain string or as a one-key map such as
 * {"failed": null}.
 */
#include "upload/upload_job.hpp"

#include <array>

#include "common/unix_millis.hpp"
#include "json/describe.hpp"
#include "json/writer.hpp"
#include "platform/random.hpp"

namespace quorvel::upload {

namespace {

// Indexed by the enum's numeric value: upload_status_text casts the status to an index, and
// upload_status_from_text returns index 0 as Ready, 6 as Failed and so on, so a reorder here
// changes what is written and read.
constexpr const char* kStatusTexts[] = {"ready",      "pending",   "creating", "uploading",
                                        "finalizing", "completed", "failed"};
constexpr const char* kStatusExpected =
    "one of `ready`, `pending`, `creating`, `uploading`, `finalizing`, `completed`, `failed`";

using json::Field;
using json::ValueIn;
using J = UploadJob;

// The unary + turns each captureless lambda into a plain function pointer, which lets the table be
// constexpr.
constexpr Field<J> kFields[] = {
    {"id", true, +[](J& j, ValueIn& v) { return json::read_text(v, j.id); }},
    {"label", true, +[](J& j, ValueIn& v) { return json::read_text(v, j.label); }},
    {"localPath", true, +[](J& j, ValueIn& v) { return json::read_text(v, j.localPath); }},
    {"mimeType", true, +[](J& j, ValueIn& v) { return json::read_text(v, j.mimeType); }},
    {"fileSizeBytes", true, +[](J& j, ValueIn& v) { return json::read_u64(v, j.fileSizeBytes); }},
    {"durationSeconds", true,
     +[](J& j, ValueIn& v) { return json::read_u64(v, j.durationSeconds); }},
    {"startedAt", true, +[](J& j, ValueIn& v) { return json::read_text(v, j.startedAt); }},
    {"endedAt", true, +[](J& j, ValueIn& v) { return json::read_text(v, j.endedAt); }},
    {"shiftId", false, +[](J& j, ValueIn& v) { return json::read_optional_text(v, j.shiftId); }},
    {"status", true, +[](J& j, ValueIn& v) { return upload_status_from_json(v, j.status); }},
    {"recordingId", false,
     +[](J& j, ValueIn& v) { return json::read_optional_text(v, j.recordingId); }},
    {"uploadUrl", false,
     +[](J& j, ValueIn& v) { return json::read_optional_text(v, j.uploadUrl); }},
    {"uploadUrlCreatedAt", false,
     +[](J& j, ValueIn& v) { return json::read_optional_text(v, j.uploadUrlCreatedAt); }},
    {"driveFileId", false,
     +[](J& j, ValueIn& v) { return json::read_optional_text(v, j.driveFileId); }},
    {"bytesUploaded", true, +[](J& j, ValueIn& v) { return json::read_u64(v, j.bytesUploaded); }},
    {"attempts", true, +[](J& j, ValueIn& v) { return json::read_u32(v, j.attempts); }},
    {"lastError", false,
     +[](J& j, ValueIn& v) { return json::read_optional_text(v, j.lastError); }},
    {"nextRetryAt", false,
     +[](J& j, ValueIn& v) { return json::read_optional_text(v, j.nextRetryAt); }},
    {"createdAt", true, +[](J& j, ValueIn& v) { return json::read_text(v, j.createdAt); }},
    {"percent", true, +[](J& j, ValueIn& v) { return json::read_u8(v, j.percent); }},
    {"timeRegistered", false,
     +[](J& j, ValueIn& v) { return json::read_bool(v, j.timeRegistered); }},
    {"segmentIndex", false,
     +[](J& j, ValueIn& v) { return json::read_optional_u32(v, j.segmentIndex); }},
};
// The array form may end after `timeRegistered` or before it.
constexpr json::RecordSpec<J> kSpec{"UploadJob", kFields, 20};

// Every key is written on every call, whatever its value, in the kFields order; the layout only
// chooses compact or indented output.
std::string write_job(const UploadJob& j, json::Layout layout) {
  json::ObjectWriter w(layout);
  w.text("id", j.id)
      .text("label", j.label)
      .text("localPath", j.localPath)
      .text("mimeType", j.mimeType)
      .unsigned_number("fileSizeBytes", j.fileSizeBytes)
      .unsigned_number("durationSeconds", j.durationSeconds)
      .text("startedAt", j.startedAt)
      .text("endedAt", j.endedAt)
      .optional_text("shiftId", j.shiftId)
      .text("status", upload_status_text(j.status))
      .optional_text("recordingId", j.recordingId)
      .optional_text("uploadUrl", j.uploadUrl)
      .optional_text("uploadUrlCreatedAt", j.uploadUrlCreatedAt)
      .optional_text("driveFileId", j.driveFileId)
      .unsigned_number("bytesUploaded", j.bytesUploaded)
      .unsigned_number("attempts", j.attempts)
      .optional_text("lastError", j.lastError)
      .optional_text("nextRetryAt", j.nextRetryAt)
      .text("createdAt", j.createdAt)
      .unsigned_number("percent", j.percent)
      .boolean("timeRegistered", j.timeRegistered);
  // An absent segment index is written as an explicit null rather than left out.
  if (j.segmentIndex)
    w.unsigned_number("segmentIndex", *j.segmentIndex);
  else
    w.null("segmentIndex");
  return w.finish();
}

}  // namespace

const char* upload_status_text(UploadStatus status) {
  auto i = static_cast<std::size_t>(status);
  // An out-of-range enum value is written as "pending" rather than indexing past the array.
  return i < std::size(kStatusTexts) ? kStatusTexts[i] : "pending";
}

Result<UploadStatus> upload_status_from_text(std::string_view text) {
  // By length first, then by bytes.
  auto is = [&](std::size_t i) { return text == kStatusTexts[i]; };
  // At most two full comparisons per text: "completed" has length 9, so it is compared with
  // "uploading" and then matches index 5. A text of any other length fails at once.
  switch (text.size()) {
    case 5:
      if (is(0)) return UploadStatus::Ready;
      break;
    case 6:
      if (is(6)) return UploadStatus::Failed;
      break;
    case 7:
      if (is(1)) return UploadStatus::Pending;
      break;
    case 8:
      if (is(2)) return UploadStatus::Creating;
      break;
    case 9:
      if (is(3)) return UploadStatus::Uploading;
      if (is(5)) return UploadStatus::Completed;
      break;
    case 10:
      if (is(4)) return UploadStatus::Finalizing;
      break;
  }
  return err(json::unknown_variant(text, kStatusExpected));
}

// Accepts both "failed" and {"failed": null} for the same status.
Status upload_status_from_json(ValueIn& in, UploadStatus& out) {
  using Kind = json::Found::Kind;
  if (in.found.kind == Kind::String) {
    auto s = upload_status_from_text(in.found.text);
    if (!s) return in.fail(s.error());
    out = *s;
    return {};
  }
  if (in.found.kind != Kind::Map || !in.parser) {
    // The text reader reports the value's first byte; a parsed value has no position.
    if (in.parser) return in.parser->error_at(in.start + 1, "expected value");
    return err("expected value");
  }
  // {"failed": null}
  auto& p = *in.parser;
  // Walks the map by hand: a key that must be a known status, then ':', then null, then '}', so a
  // second key or a non-null value is an error.
  p.eat();
  p.skip_ws();
  auto variant = p.read_found();
  if (!variant) return std::move(variant).take_error();
  if (variant->kind != Kind::String)
    return p.error_here(json::invalid_type(variant->describe(), "variant identifier"));
  auto status = upload_status_from_text(variant->text);
  if (!status) return p.error_here(status.error());
  p.skip_ws();
  // A peek of -1 means the input ended, which gets its own message apart from a wrong character.
  if (p.peek() == -1) return p.peek_error("EOF while parsing an object");
  if (p.peek() != ':') return p.peek_error("expected `:`");
  p.eat();
  p.skip_ws();
  auto unit = p.read_found();
  if (!unit) return std::move(unit).take_error();
  if (unit->kind != Kind::Null) return p.error_here(json::invalid_type(unit->describe(), "unit"));
  p.skip_ws();
  if (p.peek() == -1) return p.peek_error("EOF while parsing an object");
  if (p.peek() != '}') return p.error_here("expected value");
  p.eat();
  out = *status;
  return {};
}

// Whatever mimeType and createdAt the caller set are replaced; all other fields stay as given.
UploadJob new_upload_job(UploadJob fields) {
  fields.mimeType = "video/mp4";
  fields.createdAt = now_millis_text();
  return fields;
}

// Decimal milliseconds, the form parse_unsigned_millis reads back for uploadUrlCreatedAt and
// nextRetryAt.
std::string now_millis_text() { return std::to_string(unix_now_ms()); }

std::string upload_job_to_json(const UploadJob& job) {
  return write_job(job, json::Layout::Compact);
}

std::string upload_job_to_pretty_json(const UploadJob& job) {
  return write_job(job, json::Layout::Indented);
}

Result<UploadJob> upload_job_from_json(std::string_view bytes) {
  return json::read_record_text(bytes, kSpec);
}

std::optional<std::size_t> upload_job_key(std::string_view key) {
  return json::field_number(kSpec, key);
}

// Rejects empty, ".", ".." and any id holding '/', '\\', ':' or NUL, so an id is a single path
// component. The explicit length 4 keeps the NUL in the set; built from the literal alone, the
// view would stop before it.
bool is_plain_job_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Status check_job_id(std::string_view id) {
  if (is_plain_job_id(id)) return {};
  return err("Invalid upload job id.");
}

// Sixteen random bytes with the version and variant bits forced. For example, byte 6 = 0xA7
// becomes 0x47, so the third group starts with '4', and byte 8 = 0xFF becomes 0xBF, so the fourth
// starts with 8, 9, a or b.
std::string new_job_id() {
  std::array<unsigned char, 16> b{};
  platform::random_bytes(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 4, 2, 2, 2 and 6 bytes: 32 hex digits plus
    // 4 dashes, the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0xF]);
  }
  return out;
}

}  // namespace quorvel::upload
