// Setting and clearing an environment variable in a test, the same way on
// both builds (the Windows runtime has no setenv).
#pragma once

#include <cstdlib>
#include <string>

namespace quorvel::testing {

inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");  // an empty value removes it
#else
  ::unsetenv(name);
#endif
}

// The variable that names the temporary folder: GetTempPathW reads TMP
// first. Windows' variable names ignore case: HTTP_PROXY is http_proxy.
#ifdef _WIN32
inline constexpr const char* kTempFolderVariable = "TMP";
inline constexpr bool kNamesIgnoreCase = true;
#else
inline constexpr const char* kTempFolderVariable = "TMPDIR";
inline constexpr bool kNamesIgnoreCase = false;
#endif

}  // namespace quorvel::testing
