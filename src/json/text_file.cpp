#include "json/text_file.hpp"

#include <algorithm>
#include <atomic>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "platform/plain_file.hpp"
#include "platform/process.hpp"

namespace quorvel::json {

namespace fs = std::filesystem;

Result<std::string> read_file(const std::filesystem::path& path) {
  return platform::read_plain_file(path, kMaxFileBytes);
}

namespace {

// "." + the file's name + kTempMarker + a suffix names a temporary copy.
constexpr std::string_view kTempMarker = ".tmp.";

std::string temp_prefix(const std::filesystem::path& path) {
  // Appended, not concatenated: GCC 12 at -O2 takes `"." + name` for a copy
  // of overlapping bytes (-Wrestrict).
  std::string prefix(1, '.');
  prefix += path.filename().string();
  prefix += kTempMarker;
  return prefix;
}

std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(platform::current_process_id()) + "." + std::to_string(counter++) + "." +
         std::to_string(rng() & 0xffffff);
}

}  // namespace

Status write_file_replacing(const std::filesystem::path& path, std::string_view content,
                            FileAccess access, Flush flush) {
  const auto folder = path.parent_path();
  const auto permissions = access == FileAccess::OwnerOnly ? platform::Permissions::OwnerOnly
                                                           : platform::Permissions::Shared;
  std::filesystem::path temp;
  platform::FileHandle file;
  std::error_code ec;
  for (int tries = 0; !file; ++tries) {
    temp = folder / (temp_prefix(path) + temp_suffix());
    file = platform::create_file(temp, platform::IfExists::Fail, permissions, ec);
    if (ec && (ec != std::errc::file_exists || tries > 16)) return err(os_error_text(ec.value()));
  }
  ec = platform::write_all(file, content);
  if (!ec && flush == Flush::ToDisk) ec = platform::sync(file);
  // Closed either way; a failed close may be a write the system held back.
  if (auto closed = platform::close(file); !ec) ec = closed;
  if (!ec) ec = platform::replace_file(temp, path);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return err(os_error_text(ec.value()));
  }
  // The rename lasts only once the folder is flushed: until then a power cut
  // may bring the old content back, so a caller must not build on it.
  if (flush == Flush::ToDisk) {
    if (auto synced = platform::sync_folder(folder)) return err(os_error_text(synced.value()));
  }
  return {};
}

BatchReplaced write_files_replacing(
    const std::vector<std::pair<std::filesystem::path, std::string>>& files, Flush flush) {
  BatchReplaced out;
  std::vector<fs::path> temps;
  temps.reserve(files.size());
  std::error_code ec;
  for (const auto& [path, content] : files) {
    fs::path temp;
    platform::FileHandle file;
    for (int tries = 0; !file && !ec; ++tries) {
      temp = path.parent_path() / (temp_prefix(path) + temp_suffix());
      file =
          platform::create_file(temp, platform::IfExists::Fail, platform::Permissions::Shared, ec);
      if (ec == std::errc::file_exists && tries <= 16) ec.clear();
    }
    if (!ec) ec = platform::write_all(file, content);
    // Each content on disk before any name shows it: a flush of this file,
    // not of the file system, which would wait for every program's data.
    if (!ec && flush == Flush::ToDisk) ec = platform::sync(file);
    if (file) {
      if (auto closed = platform::close(file); !ec) ec = closed;
    }
    if (ec) {
      std::error_code ignored;
      if (!temp.empty()) fs::remove(temp, ignored);
      break;
    }
    temps.push_back(std::move(temp));
  }
  if (ec) out.status = err(os_error_text(ec.value()));
  if (temps.empty()) return out;
  std::size_t i = 0;
  for (; i < temps.size(); ++i) {
    const std::error_code renamed = platform::replace_file(temps[i], files[i].first);
    if (renamed) {
      if (out.status) out.status = err(os_error_text(renamed.value()));
      break;
    }
    ++out.replaced;
  }
  for (std::error_code ignored; i < temps.size(); ++i) fs::remove(temps[i], ignored);
  if (flush == Flush::No) return out;
  // The renames last once their folders are flushed, each folder once; the
  // first failure is the batch's error (when nothing failed before).
  std::vector<fs::path> folders;
  for (std::size_t done = 0; done < out.replaced; ++done) {
    auto folder = files[done].first.parent_path();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(std::move(folder));
  }
  for (const auto& folder : folders) {
    if (auto synced = platform::sync_folder(folder); synced && out.status)
      out.status = err(os_error_text(synced.value()));
  }
  return out;
}

void remove_stale_copies(const std::filesystem::path& path) {
  const auto folder = path.parent_path();
  const std::string prefix = temp_prefix(path);
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    if (it->path().filename().string().rfind(prefix, 0) == 0 &&
        it->symlink_status(type_ec).type() != fs::file_type::directory)
      stale.push_back(it->path());
  }
  for (const auto& name : stale) fs::remove(name, ec);
}

}  // namespace quorvel::json
