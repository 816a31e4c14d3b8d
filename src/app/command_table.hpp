// The command table: each subsystem's command bodies register here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/command_args.hpp"
#include "shell/app_handle.hpp"
#include "shell/command.hpp"

namespace quorvel::app {

enum class CommandKind { Sync, Async };

struct CommandContext {
  shell::AppHandle app;
  const json::ArgReader& args;

  // Registered shared state, or the shell's rejection text naming the key.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view key) const {
    if (auto value = app.try_state<T>()) return value;
    return err("shared state `" + std::string(key) + "` is not registered for command `" +
               args.command() + "`");
  }
};

// A body gives its result as compact JSON text, or the error text the call is
// rejected with. Async bodies run on the task runtime, sync ones on the
// serial command thread.
using CommandBody = std::function<Result<std::string>(const CommandContext&)>;

// A body that answers the call itself through `answer`, now or later from
// another thread, in place of returning the result: a call that only waits
// for work already under way can so return at once and hold no thread. The
// context (its arguments) lasts only until the body returns.
using AnsweringBody = std::function<void(const CommandContext&, const shell::Responder& answer)>;

struct CommandSpec {
  std::string name;
  CommandKind kind;
  CommandBody body;
  AnsweringBody answering;  // when set, runs in place of `body`
};

using CommandList = std::vector<CommandSpec>;

// One per subsystem file; commands.cpp calls each to build the table.
void add_window_commands(CommandList& table);     // show_app_window
void add_session_commands(CommandList& table);    // sessions, preferences, upload session
void add_queue_commands(CommandList& table);      // job queue and one-shot Drive upload
void add_recording_commands(CommandList& table);  // recorder

}  // namespace quorvel::app
