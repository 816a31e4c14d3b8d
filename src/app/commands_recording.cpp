#include <variant>

#include <nlohmann/json.hpp>

#include "app/command_runtime.hpp"
#include "app/command_table.hpp"
#include "app/leftover_recovery.hpp"
#include "recorder/recording_commands.hpp"
#include "recorder/upload_queue.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::app {

namespace {

using recorder::RecordingState;

recorder::RunBlocking blocking_pool_runner() {
  return [](const std::function<void()>& work) -> Status {
    auto ran = run_blocking<std::monostate>([&]() -> Result<std::monostate> {
      work();
      return std::monostate{};
    });
    if (!ran) return std::move(ran).take_error();
    return {};
  };
}

Result<std::string> start_recording(const CommandContext& ctx) {
  auto state = ctx.state<RecordingState>("state");
  if (!state) return std::move(state).take_error();
  auto upload_state = ctx.state<upload::UploadState>("uploadState");
  if (!upload_state) return std::move(upload_state).take_error();
  recorder::StartRecordingArgs args;
  auto shift = ctx.args.optional_string("shiftId");
  if (!shift) return std::move(shift).take_error();
  args.shift_id = std::move(*shift);
  auto server_id = ctx.args.optional_string("serverRecordingId");
  if (!server_id) return std::move(server_id).take_error();
  args.server_recording_id = std::move(*server_id);
  auto started_at = ctx.args.optional_u128("startedAtMs");
  if (!started_at) return std::move(started_at).take_error();
  args.started_at_ms = *started_at;
  auto preset = ctx.args.optional_record<recorder::RecordingPresetInput>(
      "preset", recorder::recording_preset_from_json);
  if (!preset) return std::move(preset).take_error();
  args.preset = *preset;
  auto allow_idle = ctx.args.optional_bool("allowIdleRecording");
  if (!allow_idle) return std::move(allow_idle).take_error();
  args.allow_idle_recording = *allow_idle;
  // The worker signed in now owns the recording and every segment of it.
  if (auto session = upload::read_upload_session(*(**upload_state).session_slot);
      session && !session->userId.empty())
    args.owner = session->userId;
  return recorder::start_native_recording(
      ctx.app, **state, recorder::upload_queue_for(**upload_state), args, blocking_pool_runner());
}

Result<std::string> stop_recording(const CommandContext& ctx) {
  auto state = ctx.state<RecordingState>("state");
  if (!state) return std::move(state).take_error();
  return recorder::stop_native_recording(ctx.app, **state, blocking_pool_runner());
}

Result<std::string> recording_active(const CommandContext& ctx) {
  auto state = ctx.state<RecordingState>("state");
  if (!state) return std::move(state).take_error();
  auto active = recorder::is_native_recording_active(**state);
  if (!active) return std::move(active).take_error();
  return std::string(*active ? "true" : "false");
}

// null when no recording is stored; else {"userId": the worker who started it,
// or null when none was known}. The page takes a running recording up only
// for its own worker.
Result<std::string> recording_owner(const CommandContext& ctx) {
  auto state = ctx.state<RecordingState>("state");
  if (!state) return std::move(state).take_error();
  auto guard = (**state).active.lock();
  if (!guard) return std::move(guard).take_error();
  if (!(*guard)->has_value()) return std::string("null");
  const auto& owner = (**guard)->owner;
  return nlohmann::json{{"userId", owner ? nlohmann::json(*owner) : nlohmann::json(nullptr)}}
      .dump();
}

}  // namespace

void add_recording_commands(CommandList& table) {
  table.push_back({"start_native_recording", CommandKind::Async, start_recording});
  table.push_back({"stop_native_recording", CommandKind::Async, stop_recording});
  table.push_back({"is_native_recording_active", CommandKind::Sync, recording_active});
  table.push_back({"native_recording_owner", CommandKind::Sync, recording_owner});
  // The page ends a killed recording's server session only once its segments are queued.
  table.push_back({"is_leftover_recovery_running", CommandKind::Sync,
                   [](const CommandContext& ctx) -> Result<std::string> {
                     auto state = ctx.state<RecordingState>("state");
                     if (!state) return std::move(state).take_error();
                     return std::string((**state).recovering.load() > 0 ? "true" : "false");
                   }});
  table.push_back({"take_recovered_jobs", CommandKind::Sync,
                   [](const CommandContext& ctx) -> Result<std::string> {
                     auto state = ctx.state<RecordingState>("state");
                     if (!state) return std::move(state).take_error();
                     return nlohmann::json(take_recovered_jobs(**state)).dump();
                   }});
  table.push_back({"get_recording_preset", CommandKind::Sync, [](const CommandContext&) {
                     return Result<std::string>(recorder::default_recording_preset_json());
                   }});
  table.push_back({"check_screen_permission", CommandKind::Async, [](const CommandContext&) {
                     return Result<std::string>(
                         std::string(recorder::check_screen_permission() ? "true" : "false"));
                   }});
  table.push_back({"request_screen_permission_cmd", CommandKind::Async,
                   [](const CommandContext&) -> Result<std::string> {
                     auto ok = recorder::request_screen_permission(blocking_pool_runner());
                     if (!ok) return std::move(ok).take_error();
                     return std::string(*ok ? "true" : "false");
                   }});
}

}  // namespace quorvel::app
