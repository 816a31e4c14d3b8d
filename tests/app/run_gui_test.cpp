// The exit veto on the real shell: exit requests, also the one after the last
// window is gone, are refused until quit is requested.
#include <gtest/gtest.h>

#include <vector>

#include "app/flags.hpp"
#include "app/run.hpp"
#include "shell/shell.hpp"

namespace quorvel::app {
namespace {

shell::AppContext small_context() {
  shell::AppContext context;
  context.identifier = "com.venno.quorvel-run-test";
  context.product_name = "Run test";
  context.package = {"Run test", "1.0.0", 1, 0, 0, "", "run-test"};
  shell::WindowSettings main_window;
  main_window.label = "main";
  main_window.url = "index.html";
  main_window.title = "Run test";
  context.windows.push_back(main_window);
  context.resolve_asset = [](std::string_view) -> std::optional<shell::AssetResponse> {
    return shell::AssetResponse{"<!doctype html><title>Run test</title>", "text/html",
                                std::nullopt};
  };
  context.check_access = [](const shell::CallOrigin&, std::string_view) {
    return std::optional<std::string>();
  };
  context.check_open_url = [](std::string_view, const std::optional<std::string>&) {
    return std::optional<std::string>("not in this test");
  };
  return context;
}

struct SeenRequest {
  int code;
  bool prevented;
};

TEST(RunGui, ExitRequestsAreVetoedUntilQuitIsRequested) {
  quit_requested.store(false);
  std::vector<SeenRequest> seen;
  shell::Builder builder;
  builder.setup([](const shell::AppHandle& app) -> Status {
    // Each step is its own main-thread task, after the one before has been handled.
    app.post_to_main([app] {
      app.backend().request_exit(7);
      app.post_to_main([app] {
        // The last window goes: the shell asks to exit, and that is refused too.
        (void)app.backend().destroy_window("main");
        app.post_to_main([app] {
          quit_requested.exchange(true);
          app.backend().request_exit(0);
        });
      });
    });
    return {};
  });
  auto app = builder.build(small_context());
  ASSERT_TRUE(app) << app.error();
  int code = (*app)->run([&](const shell::AppHandle& handle, shell::RunEvent& event) {
    on_run_event(handle, event);
    if (event.kind == shell::RunEvent::Kind::ExitRequested)
      seen.push_back({event.exit_code, event.exit_prevented});
  });
  quit_requested.store(false);

  EXPECT_EQ(code, 0);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().code, 7);
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_TRUE(seen[i].prevented) << i;
  EXPECT_FALSE(seen.back().prevented);
  EXPECT_EQ(seen.back().code, 0);
}

}  // namespace
}  // namespace quorvel::app
