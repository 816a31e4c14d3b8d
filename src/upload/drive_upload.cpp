#include "upload/drive_upload.hpp"

#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/plain_file.hpp"
#include "upload/own_recording.hpp"

namespace quorvel::upload {

namespace {

// The description follows the locale: decoded lossily like every outside text.
std::string os_error(const std::error_code& ec) {
  return text::lossy_utf8(platform::error_description(ec.value()));
}

// Fills `buffer` with exactly `length` bytes from `offset`.
Status read_at(const platform::FileHandle& file, char* buffer, std::uint64_t length,
               std::uint64_t offset) {
  std::uint64_t done = 0;
  std::error_code ec;
  while (done < length) {
    const std::size_t n =
        platform::read_some_at(file, buffer + done, length - done, offset + done, ec);
    if (ec) return err(os_error(ec));
    if (n == 0) return err("failed to fill whole buffer");
    done += n;
  }
  return {};
}

std::uint8_t percent_of(std::uint64_t offset, std::uint64_t size) {
  double p = std::round(static_cast<double>(offset) / static_cast<double>(size) * 100.0);
  return static_cast<std::uint8_t>(std::min(99.0, p));
}

// The count of bytes a 308's Range header says Drive holds: "bytes=0-N"
// means N+1; no header means none yet. A Range of another shape counts as
// none, so the upload resends from the start rather than guessing.
std::uint64_t held_bytes(const HttpAnswer& answer) {
  auto range = answer.header("Range");
  if (!range) return 0;
  std::string_view r = *range;
  if (r.rfind("bytes=0-", 0) != 0) return 0;
  r.remove_prefix(8);
  if (r.empty() || r.size() > 19) return 0;
  std::uint64_t last = 0;
  for (char c : r) {
    if (c < '0' || c > '9') return 0;
    last = last * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return last + 1;
}

std::string bytes_text(std::uint64_t n) { return std::to_string(n); }

constexpr const char* kNetworkError = "Drive upload network error: ";

// The file id of a 2xx answer that says the upload is complete. It proves
// so when its size is the file's or, without a size, when what Drive can
// hold reaches the end: `reach` is what was confirmed plus the one chunk
// that may have gone unconfirmed; `unproved` is the text when it does not.
// A size that is not the file's contradicts it.
Result<std::string> finished_file_id(const HttpAnswer& answer, std::uint64_t size,
                                     std::uint64_t reach, const std::string& unproved) {
  auto body = decode_json_body(answer);
  if (!body) return std::move(body).take_error();
  if (!body->is_object()) return err("Drive upload finished without file id");
  if (auto held = body->find("size"); held != body->end()) {
    const std::string text = held->is_string() ? held->get<std::string>() : held->dump();
    if (text != bytes_text(size))
      return err("Drive upload answered complete with " + peer_text(text) + " of " +
                 bytes_text(size) + " bytes");
  } else if (reach < size) {
    return err(unproved);
  }
  auto id = body->find("id");
  if (id == body->end() || !id->is_string()) return err("Drive upload finished without file id");
  return id->get<std::string>();
}

// The body goes into the job's lastError: its first characters only.
std::string failure_text(const HttpAnswer& answer) {
  const std::string body = answer.body_error ? std::string() : answer.body;
  return "Drive upload failed (" + status_text(answer.status) + "): " + peer_text(body);
}

std::string unconfirmed_text(std::uint64_t confirmed, std::uint64_t size) {
  return "Drive upload answered complete after " + bytes_text(confirmed) + " of " +
         bytes_text(size) + " bytes were confirmed";
}

}  // namespace

Result<std::string> drive_upload(ApiClient& client, UploadJob& job, DriveResume resume,
                                 const DriveOffsetKept& kept) {
  if (!job.uploadUrl) return err("Missing upload URL");
  const std::uint64_t size = job.fileSizeBytes;
  std::uint64_t offset = job.bytesUploaded;
  if (size >= 1 && offset >= size) {
    if (job.driveFileId) return *job.driveFileId;
    return err("Upload complete but no drive file id");
  }
  // The queue holds regular files only: a link in a job folder is not followed.
  auto file = platform::open_plain_file(job.localPath);
  if (!file) return std::move(file).take_error();

  auto completed = [&](Result<std::string> id) -> Result<std::string> {
    if (!id) return id;
    job.bytesUploaded = size;
    job.percent = 100;
    return id;
  };

  // Drive's count of the bytes it holds, from a 308: the next chunk starts
  // there, and the caller keeps it, so a restart resumes from what Drive
  // confirmed. A count past the file is an error.
  auto go_on_from = [&](const HttpAnswer& answer) -> Status {
    const std::uint64_t held = held_bytes(answer);
    if (held > size)
      return err("Drive upload protocol error: the session claims " + bytes_text(held) +
                 " bytes of a file of " + bytes_text(size));
    offset = held;
    job.bytesUploaded = offset;
    job.percent = percent_of(offset, size);
    // All bytes held without a file id is no state to resume from.
    if (kept && offset < size) return kept(job);
    return {};
  };

  // Asks Drive where the session stands ("Content-Range: bytes */size"):
  // nothing when it holds less than the file and the upload goes on from
  // its answer, else the upload's end. `reach` bounds what Drive can hold.
  // The query has a connection of its own, so the chunk after it goes on a
  // new one too: one that a peer closed after the query cannot take it.
  auto ask = [&](std::uint64_t reach) -> std::optional<Result<std::string>> {
    HttpRequest query;
    query.method = "PUT";
    query.url = *job.uploadUrl;
    query.headers = {"Content-Length: 0", "Content-Range: bytes */" + bytes_text(size)};
    query.body = std::string_view();
    query.own_connection = true;
    auto answer = client.http->send(query);
    if (!answer) return Result<std::string>(err(kNetworkError + answer.error()));
    const long status = answer->status;
    if (is_success(status))
      return completed(finished_file_id(*answer, size, reach, unconfirmed_text(offset, size)));
    if (status == 403 || status == 404 || status == 410)
      return Result<std::string>(err("UPLOAD_URL_EXPIRED"));
    if (status != 308) return Result<std::string>(err(failure_text(*answer)));
    if (auto s = go_on_from(*answer); !s) return Result<std::string>(std::move(s).take_error());
    return std::nullopt;
  };

  // A stored session may hold more or less than the job file says (a run
  // killed before its save, or bytes Drive dropped): ask where it stands.
  // At most one chunk can have gone unconfirmed since the job's offset.
  if (resume == DriveResume::AskFirst && size > 0) {
    if (auto end = ask(offset + DRIVE_CHUNK_BYTES)) return std::move(*end);
  }

  // The bound of one attempt, however Drive's 308s move the offset: a Drive
  // that sends it back (or no further than it was) five times ends the
  // attempt, and so does one that moves it forward so little that twice the
  // chunks the file needed, and five more, have been sent.
  constexpr int kMaxStalledAnswers = 5;
  const std::uint64_t needed = offset < size ? (size - offset + DRIVE_CHUNK_BYTES - 1) / DRIVE_CHUNK_BYTES : 0;
  const std::uint64_t max_chunks = 2 * needed + kMaxStalledAnswers;
  std::uint64_t furthest = offset;
  int stalled_answers = 0;
  std::uint64_t chunks = 0;
  auto moved = [&] {
    if (offset > furthest) {
      furthest = offset;
      stalled_answers = 0;
    } else {
      ++stalled_answers;
    }
  };

  std::vector<char> buffer;
  for (;;) {
    if (offset >= size) return err("Upload did not complete");
    if (stalled_answers >= kMaxStalledAnswers || chunks >= max_chunks)
      return err("Drive upload is not advancing: Drive holds " + bytes_text(offset) + " of " +
                 bytes_text(size) + " bytes after " + bytes_text(chunks) + " chunks");
    const std::uint64_t length = std::min(size - offset, DRIVE_CHUNK_BYTES);
    buffer.resize(length);
    if (auto read = read_at(file->handle(), buffer.data(), length, offset); !read)
      return std::move(read).take_error();
    const std::uint64_t last = offset + length - 1;

    HttpRequest request;
    request.method = "PUT";
    request.url = *job.uploadUrl;
    request.headers = {
        "Content-Type: " + job.mimeType,
        "Content-Length: " + bytes_text(length),
        "Content-Range: bytes " + bytes_text(offset) + "-" + bytes_text(last) + "/" +
            bytes_text(size),
    };
    request.body = std::string_view(buffer.data(), length);
    ++chunks;
    auto answer = client.http->send(request);
    if (!answer) {
      // No answer: Drive may have taken the chunk or not. It is asked, not
      // sent the chunk again, which a strict Drive refuses once it holds it.
      auto end = ask(last + 1);
      if (!end) {
        moved();
        continue;
      }
      if (!*end && end->error().rfind(kNetworkError, 0) == 0)
        return err(kNetworkError + answer.error());
      return std::move(*end);
    }
    const long status = answer->status;

    if (is_success(status)) {
      // Done only when what was sent reaches the end, or Drive's size says
      // so: the file is deleted after this, and may be the only copy.
      return completed(finished_file_id(*answer, size, last + 1,
                                        "Drive upload answered complete after " +
                                            bytes_text(last + 1) + " of " + bytes_text(size) +
                                            " bytes"));
    }
    if (status == 308) {
      // Go on from what Drive holds, less than was sent or more.
      if (auto s = go_on_from(*answer); !s) return std::move(s).take_error();
      moved();
      continue;
    }
    if (status == 403 || status == 404 || status == 410) return err("UPLOAD_URL_EXPIRED");
    return err(failure_text(*answer));
  }
}

Result<std::string> upload_file_to_drive(const std::string& path, const std::string& upload_url,
                                         const std::string& mime_type) {
  // The file read is the one the rule checked: it stays open from the check on.
  platform::OpenFailure why;
  auto file = open_own_recording(path, &why);
  if (!file) {
    if (why.refused) return std::move(file).take_error();
    return err("Unable to open recording: " + file.error());
  }
  // Both go into the request as they are.
  if (auto safe = text::check_header_value("upload URL", upload_url); !safe)
    return std::move(safe).take_error();
  if (auto safe = text::check_header_value("mime type", mime_type); !safe)
    return std::move(safe).take_error();
  std::string bytes;
  char chunk[1 << 16];
  std::error_code ec;
  while (std::size_t n = platform::read_some(file->handle(), chunk, sizeof chunk, ec))
    bytes.append(chunk, n);
  if (ec) return err("Unable to read recording: " + os_error(ec));
  if (bytes.empty()) return err("Recording file is empty.");
  auto http = HttpClient::create();
  if (!http) return err("Unable to create HTTP client: " + http.error());
  HttpRequest request;
  request.method = "PUT";
  request.url = upload_url;
  request.headers = {"Content-Type: " + mime_type,
                     "Content-Length: " + std::to_string(bytes.size())};
  request.body = bytes;
  auto answer = (*http)->send(request);
  if (!answer) return err("Drive upload network error: " + answer.error());
  if (answer->body_error) return err("Drive upload response error: " + *answer->body_error);
  const long status = answer->status;
  if (status < 200 || status > 299)
    return err("Drive upload failed (" + status_text(status) + "): " + peer_text(answer->body));
  if (answer->body_cut) return err("Drive upload response error: " + body_cut_text(*answer));
  auto body = nlohmann::json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) return err("Drive upload returned an invalid response.");
  if (body.is_object()) {
    auto id = body.find("id");
    if (id != body.end() && id->is_string()) return id->get<std::string>();
  }
  return err("Drive upload finished without a file id.");
}

std::string drive_upload_result_to_json(const DriveUploadResult& result) {
  return nlohmann::json{{"id", result.id}}.dump();
}

Result<std::string> upload_recording_to_drive(const json::ArgReader& args) {
  auto path = args.required_string("path");
  if (!path) return std::move(path).take_error();
  auto url = args.required_string("uploadUrl");
  if (!url) return std::move(url).take_error();
  auto mime = args.required_string("mimeType");
  if (!mime) return std::move(mime).take_error();
  auto id = upload_file_to_drive(*path, *url, *mime);
  if (!id) return std::move(id).take_error();
  return drive_upload_result_to_json({std::move(id).value()});
}

}  // namespace quorvel::upload
