/*
 * Builds the command table once and routes a page call by exact name. A copy of the spec goes with
 * the call's data into a task on the serial command thread (sync) or the task pool (async). There
 * run_command parses the arguments, runs the body, and turns its result or a thrown exception into
 * a resolve or reject.
 */
#include "app/commands.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <asio/post.hpp>

#include "app/command_runtime.hpp"
#include "json/command_args.hpp"

namespace quorvel::app {
namespace {

// Reads the arguments through the body and answers the call once.
void run_command(const CommandSpec& spec, const std::string& name,
                 std::optional<nlohmann::json> payload, const shell::AppHandle& app,
                 const shell::Responder& responder) {
  try {
    json::ArgReader args(name, std::move(payload));
    CommandContext context{app, args};
    // An answering body answers through the responder itself; should it or the argument parsing
    // throw, the catch below rejects.
    if (spec.answering) return spec.answering(context, responder);
    auto result = spec.body(context);
    if (result) {
      responder.resolve_json(std::move(result).value());
    } else {
      responder.reject(result.error());
    }
  } catch (const std::exception& e) {
    // A throwing body must still answer, or the page waits for ever.
    responder.reject("command `" + name + "` failed: " + e.what());
  } catch (...) {
    responder.reject("command `" + name + "` failed");
  }
}

}  // namespace

const CommandList& command_table() {
  static const auto* table = [] {
    auto* list = new CommandList;
    add_window_commands(*list);
    add_session_commands(*list);
    add_queue_commands(*list);
    add_recording_commands(*list);
    return list;
  }();
  return *table;
}

bool dispatch_command(shell::CommandCall& call) {
  return dispatch_with_table(command_table(), call);
}

bool dispatch_with_table(const CommandList& table, shell::CommandCall& call) {
  // Exact, case-sensitive match of the whole name.
  auto spec = std::find_if(table.begin(), table.end(),
                           [&](const CommandSpec& s) { return s.name == call.name; });
  if (spec == table.end()) return false;

  // The task owns copies of the spec, name, handle and responder, and the payload is moved out of
  // `call`. Nothing in it refers to the table or to `call` once dispatch returns.
  auto task = [spec = *spec, name = call.name, payload = std::move(call.payload), app = call.app,
               responder = call.responder]() mutable {
    run_command(spec, name, std::move(payload), app, responder);
  };
  if (spec->kind == CommandKind::Sync) {
    post_to_command_thread(std::move(task));
  } else {
    asio::post(task_pool(), std::move(task));
  }
  return true;
}

}  // namespace quorvel::app
