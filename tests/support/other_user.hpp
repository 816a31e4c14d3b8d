// Another local user for tests that act as one would: a shared, sticky
// temporary folder of the test's own (as /tmp is), and shell steps run in it
// under another uid. Needs root (as the tests run in CI); without it the
// tests skip.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace quorvel::testing {

inline constexpr uid_t kOtherUid = 65534;

inline bool can_act_as_other_user() {
  return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
}

// Runs `argv` (its first entry a path) with this program's environment and
// waits for it: its wait status, or -1 when it could not be started.
inline int spawn_and_wait(std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// Runs the shell `script` as uid and gid 65534 with no groups; `args` are its
// $1, $2, ... True when it ran and exited with 0.
inline bool as_other_user(const std::string& script, const std::vector<std::string>& args = {}) {
  const std::string uid = std::to_string(kOtherUid);
  std::vector<std::string> argv = {"/usr/bin/setpriv",
                                   "--reuid=" + uid,
                                   "--regid=" + uid,
                                   "--clear-groups",
                                   "/bin/sh",
                                   "-ec",
                                   script,
                                   "planter"};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = spawn_and_wait(std::move(argv));
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `program` (a path and its arguments) as uid and gid 65534 with no
// groups, as an ordinary user whose RLIMIT_NICE is 0: it may lower a
// priority and never raise one again. Its exit code, or -1 when it could not
// run or ended by a signal.
inline int run_as_other_user(const std::vector<std::string>& program) {
  const std::string uid = std::to_string(kOtherUid);
  std::vector<std::string> argv = {"/usr/bin/setpriv",
                                   "--reuid=" + uid,
                                   "--regid=" + uid,
                                   "--clear-groups",
                                   "/usr/bin/prlimit",
                                   "--nice=0:0",
                                   "--"};
  argv.insert(argv.end(), program.begin(), program.end());
  const int status = spawn_and_wait(std::move(argv));
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh folder with mode 1777 that TMPDIR names for the scope: everyone
// may create in it, only an entry's owner may remove or rename it.
class SharedTempFolder {
 public:
  SharedTempFolder() : dir_("/tmp") {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    if (dir_.ok()) {
      std::filesystem::permissions(dir_.path(), std::filesystem::perms(01777));
      ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
  }
  ~SharedTempFolder() { saved_ ? ::setenv("TMPDIR", saved_->c_str(), 1) : ::unsetenv("TMPDIR"); }
  SharedTempFolder(const SharedTempFolder&) = delete;
  SharedTempFolder& operator=(const SharedTempFolder&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> saved_;
};

// Owner and permission bits of the entry itself (a link not followed).
struct EntryOwner {
  uid_t uid = 0;
  mode_t mode = 0;
  bool is_link = false;
};
inline std::optional<EntryOwner> entry_owner(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return EntryOwner{st.st_uid, static_cast<mode_t>(st.st_mode & 07777), S_ISLNK(st.st_mode)};
}

}  // namespace quorvel::testing
