#include "platform/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

// The same for every folder on the way to `dir`, both as written (a folder
// that holds a link could swap the link) and as the links resolve.
std::optional<std::string> chain_open_to_renames(const std::filesystem::path& dir) {
  const auto named = std::filesystem::absolute(dir).lexically_normal();
  std::vector<std::filesystem::path> chain;
  for (auto p = named; !p.empty(); p = p.parent_path()) {
    chain.push_back(p);
    if (p == p.root_path()) break;
  }
  char resolved[PATH_MAX];
  if (::realpath(named.c_str(), resolved) == nullptr) return os_error_text(errno);
  for (std::filesystem::path p = resolved; !p.empty(); p = p.parent_path()) {
    chain.push_back(p);
    if (p == p.root_path()) break;
  }
  for (const auto& p : chain) {
    struct stat st {};
    // A link itself cannot be changed, only replaced through its folder.
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) continue;
    if (auto why = open_to_renames(p, p == named ? std::string("it") : p.string())) return why;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return dir;
  return "/tmp";
}

std::filesystem::path own_temp_dir_path() {
  return temp_dir() / ("quorvel-" + std::to_string(::geteuid()));
}

Status check_temp_dir() {
  const auto dir = temp_dir();
  if (auto why = chain_open_to_renames(dir)) return refused(dir, *why);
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
