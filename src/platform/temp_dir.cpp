#include "platform/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace quorvel::platform {

namespace {

Error refused(const std::filesystem::path& dir, const std::string& why) {
  return err("The temporary folder " + dir.string() + " cannot hold recordings: " + why +
             ". Remove it or set TMPDIR to a folder of your own, then try again.");
}

// Why a user other than this one (or root) could rename what `dir` holds, a
// link followed: it is theirs, or it is open to others for writing without
// the sticky bit that keeps every entry its owner's.
std::optional<std::string> open_to_renames(const std::filesystem::path& dir,
                                           const std::string& name) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return os_error_text(errno);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "another user owns " + name;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return "other users can rename what " + name + " holds";
  return std::nullopt;
}

bool mine_or_roots(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Where `named` leads, followed a name at a time as the system does (a link's
// target in its place, ".." from where the link led), with every folder a
// name is looked up in checked: no other user can rename what it holds, nor
// owns a link on the way (in a sticky folder a link's owner may replace it).
// The answer holds no link and no "." or "..".
Result<std::filesystem::path> resolve_checked(const std::filesystem::path& named) {
  const auto refusal = [&](const std::string& why) { return refused(named, why); };
  std::vector<std::string> pending;  // names still to follow, the next one last
  const auto push_front = [&pending](const std::filesystem::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p.relative_path()) {
      if (!part.empty()) parts.push_back(part.string());
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  const auto absolute = named.is_absolute() ? named : std::filesystem::absolute(named);
  push_front(absolute);
  std::filesystem::path at = "/";
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    if (auto why = open_to_renames(at, at.string())) return refusal(*why);
    const auto next = at / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return refusal(os_error_text(errno));
    if (S_ISLNK(st.st_mode)) {
      if (!mine_or_roots(st.st_uid))
        return refusal("another user can replace the link " + next.string());
      if (++links > 40) return refusal(os_error_text(ELOOP));
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return refusal(os_error_text(errno));
      target.resize(static_cast<std::size_t>(n));
      if (!target.empty() && target.front() == '/') at = "/";
      push_front(target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return refusal(os_error_text(ENOTDIR));
    at = next;
  }
  if (auto why = open_to_renames(at, "it")) return refusal(*why);
  return at;
}

// The same for a folder resolved before: every folder of it is a folder
// still (no link in its place), and none open to others' renames.
Status recheck(const std::filesystem::path& named, const std::filesystem::path& resolved) {
  for (auto p = resolved; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return refused(named, os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return refused(named, p.string() + " is no longer a folder");
    if (auto why = open_to_renames(p, p == resolved ? std::string("it") : p.string()))
      return refused(named, *why);
    if (p == p.root_path()) break;
  }
  return {};
}

// Where each TMPDIR the program met leads, decided at its first accepted
// check: a link on the way turned elsewhere later moves nothing of a
// recording's, and its check and its use name the same folder.
std::mutex resolved_mutex;
std::map<std::string, std::filesystem::path>& resolved_dirs() {
  static auto* dirs = new std::map<std::string, std::filesystem::path>();
  return *dirs;
}

std::filesystem::path named_temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return dir;
  return "/tmp";
}

std::optional<std::filesystem::path> known_resolution(const std::filesystem::path& named) {
  std::lock_guard lock(resolved_mutex);
  const auto& dirs = resolved_dirs();
  if (auto it = dirs.find(named.string()); it != dirs.end()) return it->second;
  return std::nullopt;
}

}  // namespace

std::filesystem::path temp_dir() {
  const auto named = named_temp_dir();
  return known_resolution(named).value_or(named);
}

std::filesystem::path own_temp_dir_path() {
  return temp_dir() / ("quorvel-" + std::to_string(::geteuid()));
}

Status check_temp_dir() {
  const auto named = named_temp_dir();
  if (auto known = known_resolution(named)) return recheck(named, *known);
  auto resolved = resolve_checked(named);
  if (!resolved) return std::move(resolved).take_error();
  std::lock_guard lock(resolved_mutex);
  resolved_dirs().emplace(named.string(), *resolved);
  return {};
}

Result<std::filesystem::path> own_temp_dir() {
  if (auto safe = check_temp_dir(); !safe) return std::move(safe).take_error();
  const auto dir = own_temp_dir_path();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return refused(dir, "it cannot be made (" + os_error_text(errno) + ")");
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return refused(dir, os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return refused(dir, "it is a link");
  if (!S_ISDIR(st.st_mode)) return refused(dir, "it is not a folder");
  if (st.st_uid != ::geteuid()) return refused(dir, "it belongs to another user");
  if ((st.st_mode & 077) != 0) return refused(dir, "other users have access to it");
  return dir;
}

bool owned_by_me(const FileHandle& file) {
  struct stat st {};
  return ::fstat(file.get(), &st) == 0 && st.st_uid == ::geteuid();
}

}  // namespace quorvel::platform
