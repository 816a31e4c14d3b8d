#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/app_paths.hpp"
#include "app/commands.hpp"
#include "app/flags.hpp"
#include "app/setup.hpp"
#include "app/window_events.hpp"
#include "config/app_context.hpp"
#include "platform/process.hpp"
#include "platform/session_bus.hpp"
#include "platform/thread.hpp"

namespace quorvel::app {
namespace {

constexpr std::size_t kContextStackBytes = std::size_t{8} * 1024 * 1024;

// The context's tables and lists are built on a thread with a generous stack.
shell::AppContext build_context_on_big_stack() {
  std::optional<shell::AppContext> context;
  std::string failure;
  auto made = platform::run_with_stack("app-context", kContextStackBytes, [&] {
    try {
      context = config::build_app_context();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
  });
  if (!made) fatal_exit("unable to create thread with 8MiB stack: " + made.error());
  if (!context) {
    fatal_exit("the generated application context failed during creation: " + failure);
  }
  return std::move(*context);
}

}  // namespace

bool automation_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) return true;
  return false;
}

void on_run_event(const shell::AppHandle&, shell::RunEvent& event) {
  if (event.kind == shell::RunEvent::Kind::ExitRequested && !quit_requested.load())
    event.prevent_exit();
}

void run(int argc, char** argv) {
  platform::ignore_sigpipe();

  shell::Builder builder;
  builder.url_opener(shell::ClickedLinks::OpenInDefaultHandler)
      .notifications()
      .setup(setup_app)
      .command_handler(dispatch_command)
      .on_window_event(handle_window_event);
  if (automation_requested(argc, argv)) builder.automation(shell::Automation::Allowed);

  auto context = build_context_on_big_stack();
  // One data folder for the program and its web view, by the program's rule
  // (a relative XDG_DATA_HOME counts for nothing); without one, set-up ends
  // the program anyway.
  if (auto dir = app_data_dir_for(context.identifier)) context.data_dir = dir->string();
  AppIdentity identity{context.identifier};
  // Copied from the context's engaged value itself: GCC 12 at -O2 takes a
  // move out of a copied std::optional for a read of uninitialised members.
  std::shared_ptr<shell::WindowIcon> icon;
  if (context.icon) icon = std::make_shared<shell::WindowIcon>(*context.icon);

  // Before the shell and the tray take the session bus: its restart must not
  // end the program.
  platform::keep_shared_session_bus();
  auto app = builder.build(std::move(context));
  if (!app) fatal_exit("error while running the application: " + app.error());

  auto handle = (*app)->handle();
  // Before the loop starts: set-up and the tray read them.
  handle.manage(std::make_shared<AppIdentity>(std::move(identity)));
  if (icon) handle.manage(std::move(icon));
  const int code = (*app)->run(on_run_event);
  // Detached threads (the upload worker, watchers, the command runtime) may
  // still be inside the hook tables, the tray registry or the shell. Ending
  // here destroys nothing they use: no destructor of this frame or of a
  // static object runs.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace quorvel::app
