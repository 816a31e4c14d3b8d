// A call of the page into the program, and its one-time answer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"

namespace quorvel::shell {

// Answers a call exactly once, from any thread; later answers are dropped.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string text)>;

  Responder() = default;
  explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  // `json_text` is the result, already written as compact JSON.
  void resolve_json(std::string json_text) const { answer(true, std::move(json_text)); }
  void resolve(const nlohmann::json& value) const { answer(true, value.dump()); }
  void reject(std::string error_text) const { answer(false, std::move(error_text)); }
  bool answered() const { return state_ && state_->done.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> done{false};
  };
  void answer(bool ok, std::string text) const {
    if (!state_ || state_->done.exchange(true)) return;
    state_->sink(ok, std::move(text));
  }
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  // The JSON arguments; nullopt when the call carried a raw byte body.
  std::optional<nlohmann::json> payload;
  std::string window_label;
  AppHandle app;
  Responder responder;
};

// True when the handler took the call (and answers it now or later); false
// makes the shell reject it with "Command {} not found".
using CommandHandler = std::function<bool(CommandCall&)>;

}  // namespace quorvel::shell
