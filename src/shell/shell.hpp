// The desktop web-view shell: builder, application and its hooks.
#pragma once

#include <functional>
#include <memory>

#include "common/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"
#include "shell/context.hpp"

namespace quorvel::shell {

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind = Kind::Ready;
  int exit_code = 0;
  bool exit_prevented = false;
  void prevent_exit() { exit_prevented = true; }
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
  std::string label;
  Kind kind = Kind::CloseRequested;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

using SetupHook = std::function<Status(const AppHandle&)>;
using WindowEventHook = std::function<void(const AppHandle&, WindowEvent&)>;
using RunEventHook = std::function<void(const AppHandle&, RunEvent&)>;

// Where a link clicked to leave the page goes when the URL opener is on.
enum class ClickedLinks { StayInPage, OpenInDefaultHandler };
enum class Automation { Off, Allowed };

class App;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  // The page's URL-opening service. With OpenInDefaultHandler, links with
  // target "_blank", or clicked with Ctrl or Shift, whose scheme is http,
  // https, mailto or tel open in the default handler.
  Builder& url_opener(ClickedLinks clicked_links);
  Builder& notifications();
  Builder& setup(SetupHook hook);
  Builder& command_handler(CommandHandler handler);
  Builder& on_window_event(WindowEventHook hook);
  // Whether WebDriver may automate the web views.
  Builder& automation(Automation automation);

  Result<std::unique_ptr<App>> build(AppContext context);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class App {
 public:
  virtual ~App() = default;
  // Creates the configured windows, calls the setup hook and runs the event
  // loop until an exit request goes through. Returns the exit code.
  virtual int run(RunEventHook on_run_event) = 0;
  virtual AppHandle handle() const = 0;
};

}  // namespace quorvel::shell
