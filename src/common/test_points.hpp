// Named points inside the segment hand-over where tests stop the program or
// make a step fail. Only builds with QUORVEL_TEST_POINTS (debug builds) have
// them; in a release build every call is empty and nothing here is compiled.
#pragma once

#include <filesystem>
#include <string_view>

#ifdef QUORVEL_TEST_POINTS
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#endif

namespace quorvel {

// The exit code of a Windows process ended at a test point: the one a shell
// reports for a kill.
inline constexpr int kKilledExitCode = 137;

namespace detail {
// Ends the process at once, as a kill does: SIGKILL on Linux; on Windows
// std::_Exit with kKilledExitCode (no handler, destructor or buffer flush).
[[noreturn]] void end_as_killed();
}  // namespace detail

#ifdef QUORVEL_TEST_POINTS

// `where` is the file or folder the step works on.
using TestPointHook =
    std::function<void(std::string_view point, const std::filesystem::path& where)>;

namespace detail {
struct TestPoints {
  std::mutex mutex;
  TestPointHook hook;
};
inline TestPoints& test_points() {
  static TestPoints* points = new TestPoints;  // never destroyed: any thread may pass a point
  return *points;
}
}  // namespace detail

// Replaces the hook of this process; an empty one removes it.
inline void set_test_point_hook(TestPointHook hook) {
  auto& points = detail::test_points();
  std::lock_guard lock(points.mutex);
  points.hook = std::move(hook);
}

// With QUORVEL_KILL_AT naming this point the process ends at once, as a
// kill leaves it (detail::end_as_killed): what the program wrote stays,
// flushed or not (a test that models a power cut undoes the unflushed part
// itself).
// Then the hook, if any.
inline void test_point(std::string_view point, const std::filesystem::path& where) {
  if (const char* kill_at = std::getenv("QUORVEL_KILL_AT"); kill_at && point == kill_at)
    detail::end_as_killed();
  auto& points = detail::test_points();
  TestPointHook hook;
  {
    std::lock_guard lock(points.mutex);
    hook = points.hook;
  }
  if (hook) hook(point, where);
}

#else

inline void test_point(std::string_view, const std::filesystem::path&) {}

#endif

}  // namespace quorvel
