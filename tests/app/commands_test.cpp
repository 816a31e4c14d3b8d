/*
 * Checks command dispatch against the shell's call and answer interface. It covers how names are
 * matched and which commands are registered with which kind. It checks that Sync bodies run one at
 * a time, in arrival order, on a single command thread, and that Async bodies do not wait behind
 * them. It also covers how argument errors, body errors, thrown exceptions and missing shared
 * state reach the caller. Answers gathers responder calls with their thread and a caller tag, and
 * Gate keeps a body blocked until a test opens it, so a test can observe what happens while a body
 * is still running.
 */
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/command_runtime.hpp"
#include "recorder/recording_state.hpp"
#include "support/fake_backend.hpp"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One responder call: its success flag, its text, and the thread that answered, so a test can
// check where a body ran.
struct Answer {
  bool ok;
  std::string text;
  std::thread::id thread;
};

// Collects the answers of many calls, in the order they arrive.
class Answers {
 public:
  // Answers and tags are pushed together under the mutex, so index i of each belongs to the same
  // call; the tag lets a test check arrival order separately from the text.
  shell::Responder responder(int tag = 0) {
    return shell::Responder([this, tag](bool ok, std::string text) {
      std::lock_guard lock(mutex_);
      answers_.push_back({ok, std::move(text), std::this_thread::get_id()});
      tags_.push_back(tag);
      cv_.notify_all();
    });
  }
  // True once at least `count` answers have arrived; false if the limit passes first.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return answers_.size() >= count; });
  }
  std::vector<Answer> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::vector<int> tags() {
    std::lock_guard lock(mutex_);
    return tags_;
  }
  // Fails the test when no answer comes within the wait, or when more than one is there by then; a
  // placeholder answer stands in when there is none, so the caller's checks can still run.
  Answer only() {
    EXPECT_TRUE(wait_for(1));
    auto all = answers();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Answer{false, "<no answer>", {}} : all.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
  std::vector<int> tags_;
};

// A latch the test opens to let a blocked body go on.
class Gate {
 public:
  // Once open, the gate stays open: every later wait returns at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Each test gets a fresh fake app and its own Answers; calls come from the window "main", with a
// responder that tags their answers.
class DispatchTest : public ::testing::Test {
 protected:
  shell::CommandCall call(std::string name, std::optional<json> payload, int tag = 0) {
    return shell::CommandCall{std::move(name), std::move(payload), "main", app_,
                              answers_.responder(tag)};
  }
  // Returns whether the table took the name; a name it did not take gets no answer here.
  bool dispatch(const CommandList& table, std::string name, std::optional<json> payload,
                int tag = 0) {
    auto c = call(std::move(name), std::move(payload), tag);
    return dispatch_with_table(table, c);
  }

  // Declared before `app_`, which is initialised from it: members are initialised in declaration
  // order.
  std::pair<shell::AppHandle, std::shared_ptr<testing::FakeBackend>> fake_ =
      testing::make_fake_app();
  shell::AppHandle app_ = fake_.first;
  Answers answers_;
};

// A body that ignores its context and always succeeds with a copy of `result`.
CommandSpec returning(std::string name, CommandKind kind, std::string result) {
  return {std::move(name), kind,
          [result](const CommandContext&) -> Result<std::string> { return result; }};
}

// The 25 commands and their kinds: whatever a subsystem registers must be one of them.
const std::map<std::string, CommandKind>& known_commands() {
  // Built once on first use and kept for the life of the process.
  static const std::map<std::string, CommandKind> names = {
      {"show_app_window", CommandKind::Sync},
      {"set_upload_session", CommandKind::Sync},
      {"clear_upload_session", CommandKind::Sync},
      {"load_desktop_session", CommandKind::Sync},
      {"store_desktop_session", CommandKind::Sync},
      {"clear_desktop_session", CommandKind::Sync},
      {"renew_desktop_session", CommandKind::Async},
      {"get_upload_preferences", CommandKind::Sync},
      {"set_upload_preferences", CommandKind::Sync},
      {"enqueue_upload_job", CommandKind::Sync},
      {"list_upload_jobs", CommandKind::Sync},
      {"pending_upload_count", CommandKind::Sync},
      {"start_upload_job_cmd", CommandKind::Sync},
      {"start_all_ready_uploads_cmd", CommandKind::Sync},
      {"retry_upload_job", CommandKind::Sync},
      {"upload_recording_to_drive", CommandKind::Sync},
      {"start_native_recording", CommandKind::Async},
      {"stop_native_recording", CommandKind::Async},
      {"is_native_recording_active", CommandKind::Sync},
      {"native_recording_owner", CommandKind::Sync},
      {"is_leftover_recovery_running", CommandKind::Sync},
      {"take_recovered_jobs", CommandKind::Sync},
      {"get_recording_preset", CommandKind::Sync},
      {"check_screen_permission", CommandKind::Async},
      {"request_screen_permission_cmd", CommandKind::Async},
  };
  return names;
}

TEST_F(DispatchTest, NamesMatchExactlyAndCaseSensitively) {
  CommandList table = {returning("list_upload_jobs", CommandKind::Sync, "[]"),
                       returning("show_app_window", CommandKind::Sync, "null")};
  struct Case {
    const char* name;
    bool handled;
  } cases[] = {
      {"list_upload_jobs", true},
      {"show_app_window", true},
      {"List_upload_jobs", false},
      {"LIST_UPLOAD_JOBS", false},
      {"list_upload_jobs ", false},
      {" list_upload_jobs", false},
      {"list_upload_job", false},
      {"list_upload", false},
      {"list_upload_jobsx", false},
      {"show_app_windo", false},
      {"", false},
  };
  // Each bool adds 0 or 1, so this ends at 2, one for each of the two exact names.
  int handled = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(dispatch(table, c.name, json::object()), c.handled) << '"' << c.name << '"';
    handled += c.handled;
  }
  ASSERT_TRUE(answers_.wait_for(handled));
  // Names that were not taken got no answer: the shell answers them.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answers_.answers().size(), static_cast<std::size_t>(handled));
}

TEST_F(DispatchTest, RegisteredCommandsAreKnownWithTheirKindAndUnique) {
  std::set<std::string> seen;
  // Every spec in the real table must be one of the known names, have the same kind, appear only
  // once, and have a body or an answering handler.
  for (const auto& spec : command_table()) {
    auto known = known_commands().find(spec.name);
    ASSERT_NE(known, known_commands().end()) << spec.name << " is not a command";
    EXPECT_EQ(spec.kind, known->second) << spec.name;
    EXPECT_TRUE(seen.insert(spec.name).second) << spec.name << " registered twice";
    EXPECT_TRUE(spec.body || spec.answering) << spec.name;
  }
}

TEST_F(DispatchTest, NearMissesOfEveryCommandAreNotFound) {
  for (const auto& [name, kind] : known_commands()) {
    std::string upper = name;
    // Upper-cases the first letter; every known name starts with a lower-case letter.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    // Five misses per name, all sent through the real table: capitalised, trailing space, last
    // letter dropped, trailing underscore, and an "x" in front.
    for (const std::string& miss : {upper, name + " ", name.substr(0, name.size() - 1), name + "_",
                                    std::string("x") + name}) {
      auto c = call(miss, json::object());
      EXPECT_FALSE(dispatch_command(c)) << '"' << miss << '"';
    }
  }
  // Below the shortest and above the longest name.
  for (const std::string& miss : {std::string("show_app_windo"), std::string(30, 'a'),
                                  std::string("request_screen_permission_cmd_")}) {
    auto c = call(miss, json::object());
    EXPECT_FALSE(dispatch_command(c)) << '"' << miss << '"';
  }
}

TEST_F(DispatchTest, SyncCallsRunOneAtATimeInArrivalOrderOffTheCallersThread) {
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  std::atomic<int> on_main{0};
  CommandList table = {{"list_upload_jobs", CommandKind::Sync,
                        [&](const CommandContext& ctx) -> Result<std::string> {
                          // fetch_add returns the count from before this body entered, so any
                          // nonzero value means two bodies ran at once.
                          if (running.fetch_add(1) != 0) overlap++;
                          if (ctx.app.backend().on_main_thread()) on_main++;
                          auto i = ctx.args.required_u64("i");
                          // Call 0 blocks here and holds the command thread; calls 1 to 19 must
                          // queue behind it.
                          if (i && *i == 0) gate.wait();  // a long first body
                          // Lowered before the error return, so a bad argument cannot leave the
                          // count raised.
                          running.fetch_sub(1);
                          if (!i) return err(i.error());
                          return std::to_string(*i);
                        }}};
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i)
    ASSERT_TRUE(dispatch(table, "list_upload_jobs", json{{"i", i}}, i));
  // Every dispatch came back while the first body still held the command thread.
  EXPECT_TRUE(answers_.answers().empty());
  gate.open();
  ASSERT_TRUE(answers_.wait_for(kCalls));

  auto answers = answers_.answers();
  std::vector<int> expected(kCalls);
  for (int i = 0; i < kCalls; ++i) expected[i] = i;
  // Tags 0 to 19 in order show that the queued bodies were answered in the order they were
  // dispatched.
  EXPECT_EQ(answers_.tags(), expected);
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(answers[i].ok);
    EXPECT_EQ(answers[i].text, std::to_string(i));
    // All twenty are answered on the first call's thread: one command thread serves every Sync
    // call.
    EXPECT_EQ(answers[i].thread, answers[0].thread);
  }
  EXPECT_NE(answers[0].thread, std::this_thread::get_id());
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(on_main.load(), 0);
}

TEST_F(DispatchTest, AsyncCallReturnsBeforeItsArgumentsAreReadAndRejectsFromTheTask) {
  Gate gate;
  std::atomic<bool> read{false};
  CommandList table = {{"start_native_recording", CommandKind::Async,
                        [&](const CommandContext& ctx) -> Result<std::string> {
                          gate.wait();
                          read = true;
                          auto started = ctx.args.optional_u128("startedAtMs");
                          if (!started) return err(started.error());
                          return std::string("\"never\"");
                        }}};
  // -5 cannot be a u128; the rejection comes from the task and carries the command's argument
  // error format.
  ASSERT_TRUE(dispatch(table, "start_native_recording", json{{"startedAtMs", -5}}));
  EXPECT_FALSE(read.load());
  EXPECT_TRUE(answers_.answers().empty());
  gate.open();
  auto answer = answers_.only();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text,
            "invalid args `startedAtMs` for command `start_native_recording`: invalid value: "
            "integer `-5`, expected u128");
  EXPECT_NE(answer.thread, std::this_thread::get_id());
}

TEST_F(DispatchTest, AsyncCommandsRunWhileTheCommandThreadIsBusy) {
  Gate gate;
  CommandList table = {
      {"upload_recording_to_drive", CommandKind::Sync,
       [&](const CommandContext&) -> Result<std::string> {
         gate.wait();
         return std::string("{\"id\":\"f\"}");
       }},
      returning("check_screen_permission", CommandKind::Async, "true"),
  };
  // The Sync body holds the command thread until the gate opens; the Async call, tag 2, must still
  // be answered first.
  ASSERT_TRUE(dispatch(table, "upload_recording_to_drive", json::object(), 1));
  ASSERT_TRUE(dispatch(table, "check_screen_permission", json::object(), 2));
  ASSERT_TRUE(answers_.wait_for(1));
  EXPECT_EQ(answers_.tags(), std::vector<int>{2});
  EXPECT_EQ(answers_.answers()[0].text, "true");
  gate.open();
  ASSERT_TRUE(answers_.wait_for(2));
  EXPECT_EQ(answers_.answers()[1].text, "{\"id\":\"f\"}");
}

// A body in the style of enqueue_upload_job: `path`, then `durationSeconds`.
CommandSpec enqueue_like(std::atomic<int>& ran) {
  // `path` is read before `durationSeconds`, so when both are bad the error names `path`; `ran`
  // counts only the bodies that got past both.
  return {"enqueue_upload_job", CommandKind::Sync,
          [&ran](const CommandContext& ctx) -> Result<std::string> {
            auto path = ctx.args.required_string("path");
            if (!path) return err(path.error());
            auto duration = ctx.args.required_u64("durationSeconds");
            if (!duration) return err(duration.error());
            ran++;
            return json{{"path", *path}, {"durationSeconds", *duration}}.dump();
          }};
}

TEST_F(DispatchTest, ArgumentAndBodyErrorsReachTheCallerUnchanged) {
  std::atomic<int> ran{0};
  // Only the first case succeeds, and its JSON lists durationSeconds before path because
  // nlohmann::json keeps object keys sorted. An array payload has no keys, so it reads as missing
  // path, and no payload at all counts as a bytes payload.
  struct Case {
    std::optional<json> payload;
    bool ok;
    std::string text;
  } cases[] = {
      {json{{"path", "/tmp/a.mp4"}, {"durationSeconds", 0}}, true,
       R"({"durationSeconds":0,"path":"/tmp/a.mp4"})"},
      {json{{"durationSeconds", 12.5}}, false,
       "invalid args `path` for command `enqueue_upload_job`: command enqueue_upload_job missing "
       "required key path"},
      {json{{"path", 7}, {"durationSeconds", -1}}, false,
       "invalid args `path` for command `enqueue_upload_job`: invalid type: integer `7`, expected a "
       "string"},
      {json{{"path", "p"}, {"durationSeconds", 12.5}}, false,
       "invalid args `durationSeconds` for command `enqueue_upload_job`: invalid type: floating "
       "point `12.5`, expected u64"},
      {json::array({"p", 1}), false,
       "invalid args `path` for command `enqueue_upload_job`: command enqueue_upload_job missing "
       "required key path"},
      {std::nullopt, false,
       "invalid args `path` for command `enqueue_upload_job`: command enqueue_upload_job expected a "
       "value for key path but the IPC call used a bytes payload"},
  };
  CommandList table = {enqueue_like(ran)};
  for (const auto& c : cases) {
    // A fresh collector per case, so only() sees just this case's answer.
    Answers answers;
    shell::CommandCall one{"enqueue_upload_job", c.payload, "main", app_, answers.responder()};
    ASSERT_TRUE(dispatch_with_table(table, one));
    auto answer = answers.only();
    EXPECT_EQ(answer.ok, c.ok) << answer.text;
    EXPECT_EQ(answer.text, c.text);
  }
  // Only the first case reached the end of the body.
  EXPECT_EQ(ran.load(), 1);

  // A body's own error passes through without the "invalid args" prefix that argument errors get.
  CommandList failing = {
      {"start_upload_job_cmd", CommandKind::Sync, [](const CommandContext&) -> Result<std::string> {
         return err("Only ready chunks can be uploaded manually.");
       }}};
  ASSERT_TRUE(dispatch(failing, "start_upload_job_cmd", json::object()));
  auto answer = answers_.only();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "Only ready chunks can be uploaded manually.");
}

struct SomeState {
  int value = 0;
};

TEST_F(DispatchTest, SharedStateIsTakenByTypeOrRejectedNamingKeyAndCommand) {
  CommandList table = {{"pending_upload_count", CommandKind::Sync,
                        [](const CommandContext& ctx) -> Result<std::string> {
                          auto state = ctx.state<SomeState>("uploadState");
                          if (!state) return err(state.error());
                          return std::to_string((*state)->value);
                        }}};
  // Nothing of type SomeState is managed yet, so the lookup fails and names both the key and the
  // command.
  ASSERT_TRUE(dispatch(table, "pending_upload_count", json::object()));
  auto missing = answers_.only();
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            "shared state `uploadState` is not registered for command `pending_upload_count`");

  app_.manage(std::make_shared<SomeState>(SomeState{3}));
  Answers answers;
  // The payload's `uploadState` of 9 is ignored: the answer 3 comes from the managed SomeState,
  // which is found by type.
  shell::CommandCall again{"pending_upload_count", json{{"uploadState", 9}}, "main", app_,
                           answers.responder()};
  ASSERT_TRUE(dispatch_with_table(table, again));
  auto found = answers.only();
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.text, "3");
}

// The page closes a killed recording's server session only once the start-up
// hand-over has queued its segments: it asks until this answers false.
TEST_F(DispatchTest, LeftoverRecoveryIsRunningWhileAHandOverIsUnderWay) {
  auto recording = std::make_shared<recorder::RecordingState>();
  app_.manage(recording);
  const auto ask = [&] {
    Answers answers;
    shell::CommandCall c{"is_leftover_recovery_running", json::object(), "main", app_,
                         answers.responder()};
    EXPECT_TRUE(dispatch_with_table(command_table(), c));
    return answers.only();
  };
  // While `recovering` is above zero the command answers true; back at zero it answers false.
  recording->recovering.fetch_add(1);
  auto running = ask();
  EXPECT_TRUE(running.ok);
  EXPECT_EQ(running.text, "true");
  recording->recovering.fetch_sub(1);
  auto done = ask();
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.text, "false");
}

// The start-up hand-over may be done before the page listens: the page asks
// which recovered jobs it has not been told of, and each is told once.
TEST_F(DispatchTest, RecoveredJobsAreToldOnce) {
  auto recording = std::make_shared<recorder::RecordingState>();
  app_.manage(recording);
  const auto take = [&] {
    Answers answers;
    shell::CommandCall c{"take_recovered_jobs", json::object(), "main", app_,
                         answers.responder()};
    EXPECT_TRUE(dispatch_with_table(command_table(), c));
    auto answer = answers.only();
    EXPECT_TRUE(answer.ok);
    return answer.text;
  };
  EXPECT_EQ(take(), "[]");
  // The two ids come back in order, and the next take finds the list emptied.
  recording->recovered_untold = {"job-a", "job-b"};
  EXPECT_EQ(take(), R"(["job-a","job-b"])");
  EXPECT_EQ(take(), "[]");
}

TEST_F(DispatchTest, ABodyThatThrowsIsStillAnsweredAndTheThreadGoesOn) {
  // One Sync body and one Async body throw; each dispatch waits for its answer, so the three
  // answers arrive in order.
  CommandList table = {
      {"get_recording_preset", CommandKind::Sync,
       [](const CommandContext&) -> Result<std::string> { throw std::runtime_error("boom"); }},
      {"check_screen_permission", CommandKind::Async,
       [](const CommandContext&) -> Result<std::string> { throw std::runtime_error("bang"); }},
      returning("show_app_window", CommandKind::Sync, "null"),
  };
  ASSERT_TRUE(dispatch(table, "get_recording_preset", json::object(), 1));
  ASSERT_TRUE(answers_.wait_for(1));
  ASSERT_TRUE(dispatch(table, "check_screen_permission", json::object(), 2));
  ASSERT_TRUE(answers_.wait_for(2));
  // A Sync command after the throw is still answered, so the command thread went on.
  ASSERT_TRUE(dispatch(table, "show_app_window", json::object(), 3));
  ASSERT_TRUE(answers_.wait_for(3));
  auto answers = answers_.answers();
  EXPECT_FALSE(answers[0].ok);
  EXPECT_EQ(answers[0].text, "command `get_recording_preset` failed: boom");
  EXPECT_FALSE(answers[1].ok);
  EXPECT_EQ(answers[1].text, "command `check_screen_permission` failed: bang");
  EXPECT_TRUE(answers[2].ok);
  EXPECT_EQ(answers[2].text, "null");
}

// run_blocking runs its work off the caller's thread, passes an error through unchanged, and turns
// an exception into "blocking task failed: " followed by its message.
TEST(CommandRuntime, BlockingWorkRunsOnItsOwnPoolAndGivesItsValueOrError) {
  auto caller = std::this_thread::get_id();
  auto value = run_blocking<std::thread::id>(
      []() -> Result<std::thread::id> { return std::this_thread::get_id(); });
  ASSERT_TRUE(value);
  EXPECT_NE(*value, caller);

  auto failed = run_blocking<int>([]() -> Result<int> { return err("probe failed"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "probe failed");

  auto thrown = run_blocking<int>([]() -> Result<int> { throw std::runtime_error("gone"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "blocking task failed: gone");
}

}  // namespace
}  // namespace quorvel::app
