/*
 * Tests on_run_event, which prevents exit requests while the global quit_requested flag is false,
 * and automation_requested, which takes only an exact --automation after the program name.
 */
#include "app/run.hpp"

#include <gtest/gtest.h>

#include "app/flags.hpp"
#include "support/fake_backend.hpp"

namespace quorvel::app {
namespace {

TEST(RunEvents, ExitRequestsAreVetoedUntilQuitIsRequested) {
  auto [app, backend] = testing::make_fake_app();
  using Kind = shell::RunEvent::Kind;
  struct Case {
    Kind kind;
    bool quit;
    bool prevented;
  } cases[] = {
      {Kind::ExitRequested, false, true},
      {Kind::ExitRequested, true, false},
      {Kind::Ready, false, false},
      {Kind::Exit, false, false},
  };
  for (const auto& c : cases) {
    // The flag is global, so each case sets it and the test clears it afterwards for later tests.
    quit_requested.store(c.quit);
    shell::RunEvent event{c.kind, 0, false};
    on_run_event(app, event);
    EXPECT_EQ(event.exit_prevented, c.prevented) << static_cast<int>(c.kind) << " quit=" << c.quit;
  }
  quit_requested.store(false);
}

TEST(RunArguments, AutomationOnlyWithItsExactFlag) {
  struct Case {
    std::vector<std::string> args;
    bool automation;
  } cases[] = {
      {{"quorvel"}, false},
      {{"quorvel", "--automation"}, true},
      {{"quorvel", "--other", "--automation"}, true},
      {{"quorvel", "--automation=1"}, false},
      {{"quorvel", "-automation"}, false},
      {{"--automation"}, false},  // the program's own name is no flag
  };
  for (auto& c : cases) {
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    // argv ends in a null pointer, as a C main receives it, while argc counts only the real
    // arguments.
    argv.push_back(nullptr);
    EXPECT_EQ(automation_requested(static_cast<int>(c.args.size()), argv.data()), c.automation)
        << c.args.back();
  }
}

}  // namespace
}  // namespace quorvel::app
