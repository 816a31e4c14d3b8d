// The copyable application handle every subsystem holds: events, windows, the
// main thread and shared state. Window operations run on the main thread only;
// other threads post a closure with post_to_main.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace quorvel::shell {

struct Monitor {
  std::string name;
  // Physical pixels of the whole screen.
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
};

struct WebviewWindowOptions {
  std::string label;
  std::string url;  // embedded page, e.g. "recording-indicator.html"
  std::string title;
  // Logical pixels.
  double x = 0, y = 0, width = 800, height = 600;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool focused = true;
  bool focusable = true;
  bool visible = true;
};

// Implemented by the GTK backend; tests supply fakes.
class Backend {
 public:
  virtual ~Backend() = default;

  // Any thread.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  // Runs at once when called on the main thread, else queued in order.
  // False once the event loop has ended.
  virtual bool post_to_main(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
  // Raises the shell's exit request (vetoable by the run-event hook) and,
  // when it goes through, ends the event loop with `code`.
  virtual void request_exit(int code) = 0;

  // Main thread only: the shell refuses a call from another thread (an
  // error, false or nothing) and logs it.
  virtual bool window_exists(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual Status show_window(const std::string& label) = 0;
  virtual Status hide_window(const std::string& label) = 0;
  virtual Status unminimize_window(const std::string& label) = 0;
  virtual Status focus_window(const std::string& label) = 0;
  virtual Status set_skip_taskbar(const std::string& label, bool skip) = 0;
  virtual Status set_click_through(const std::string& label, bool through) = 0;
  virtual Status set_always_on_top(const std::string& label, bool on_top) = 0;
  virtual Status set_visible_on_all_workspaces(const std::string& label, bool visible) = 0;
  virtual Status close_window(const std::string& label) = 0;
  virtual Status destroy_window(const std::string& label) = 0;
  virtual Status create_window(const WebviewWindowOptions& options) = 0;
  virtual std::vector<Monitor> monitors() = 0;
};

// Values registered once per type for the life of the application.
class StateRegistry {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

class AppHandle {
 public:
  AppHandle() = default;
  AppHandle(std::shared_ptr<Backend> backend, std::shared_ptr<StateRegistry> state)
      : backend_(std::move(backend)), state_(std::move(state)) {}

  Backend& backend() const { return *backend_; }
  explicit operator bool() const { return backend_ != nullptr; }

  void emit(const std::string& event, const std::string& payload_json) const {
    backend_->emit(event, payload_json);
  }
  void emit(const std::string& event, const nlohmann::json& payload) const {
    backend_->emit(event, payload.dump());
  }
  bool post_to_main(std::function<void()> task) const {
    return backend_->post_to_main(std::move(task));
  }

  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return state_->manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return state_->get<T>();
  }

 private:
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<StateRegistry> state_;
};

}  // namespace quorvel::shell
