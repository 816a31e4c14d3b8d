// The backend's life: its web context, the event loop, the main-thread task
// queue and the exit request; and the builder that makes it.
#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace quorvel::shell::gtk {

// main_thread_ is the id of the thread that constructs the backend; Builder::build constructs it
// right after gtk_init_check, on the thread that is to call run.
GtkBackend::GtkBackend(AppContext context, Features features, CommandHandler handler,
                       std::vector<WindowEventHook> window_hooks)
    : context_(std::move(context)),
      features_(features),
      handler_(std::move(handler)),
      window_hooks_(std::move(window_hooks)),
      main_thread_(std::this_thread::get_id()),
      state_(std::make_shared<StateRegistry>()) {}

Status GtkBackend::init() {
  // With an empty identifier and an empty data_dir, the profile lands in the user data folder
  // under "quorvel/webview" and the cache in the user cache folder under the same path. A given
  // data_dir gets "/webview" appended as it is.
  std::string id = context_.identifier.empty() ? "quorvel" : context_.identifier;
  // The profile lasts between runs: local storage must survive a restart.
  std::string data_dir = (context_.data_dir.empty() ? std::string(g_get_user_data_dir()) + "/" + id
                                                    : context_.data_dir) +
                         "/webview";
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + id + "/webview";
  // Both the user's alone, as the program's data folder is (the cache holds
  // what the page loaded): WebKit would make the cache 0755. One an earlier
  // run left open is narrowed.
  for (const auto& dir : {data_dir, cache_dir}) {
    g_mkdir_with_parents(dir.c_str(), 0700);
    g_chmod(dir.c_str(), 0700);
  }
  // WebKit's system-wide memory watch in this process wakes every few seconds
  // and reads /proc/meminfo a byte at a time, some 700 reads a wake: most of
  // what the program costs while it records hidden. Off, the web process keeps
  // its own memory limit, polled at the interval set below.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  ObjectHandle<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  Handle<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free> memory(
      webkit_memory_pressure_settings_new());
  // The interval is in seconds, so the web process checks its memory limit twice a minute.
  webkit_memory_pressure_settings_set_poll_interval(memory.get(), 30.0);
  web_context_.reset(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                      "memory-pressure-settings", memory.get(), nullptr)));

  register_scheme();
  if (features_.automation == Automation::Allowed) allow_automation();

  // An icon is made only when both sides are positive and rgba holds at least width × height × 4
  // bytes; a 16 by 16 icon needs 1024. Otherwise the windows get no icon, and no error is raised.
  if (context_.icon && context_.icon->width > 0 && context_.icon->height > 0 &&
      context_.icon->rgba.size() >= std::size_t(context_.icon->width) * context_.icon->height * 4) {
    BytesHandle pixels(g_bytes_new(context_.icon->rgba.data(), context_.icon->rgba.size()));
    icon_.reset(gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                          int(context_.icon->width), int(context_.icon->height),
                                          int(context_.icon->width) * 4));
  }
  return {};
}

// Window creation and the setup hook run in a high-priority idle source, inside the loop and ahead
// of default-priority work. A failure logs, flushes stdio and ends the process with 101 through
// std::_Exit, which skips destructors and atexit handlers and raises no Exit event.
int GtkBackend::run(RunEventHook hook, SetupHook setup) {
  run_hook_ = std::move(hook);
  struct Start {
    GtkBackend* self;
    SetupHook setup;
  };
  // The source owns Start, and its destroy callback frees it once the source is removed after its
  // single run.
  auto* start = new Start{this, std::move(setup)};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Start*>(data);
        GtkBackend* self = s->self;
        for (auto& w : self->context_.windows) {
          if (!w.create) continue;
          if (auto made = self->open_window(w); !made) {
            log::error("Failed to setup app: " + made.error());
            std::fflush(nullptr);
            std::_Exit(101);
          }
        }
        if (s->setup) {
          if (auto done = s->setup(self->handle()); !done) {
            log::error("Failed to setup app: error encountered during setup hook: " + done.error());
            std::fflush(nullptr);
            std::_Exit(101);
          }
        }
        RunEvent ready{RunEvent::Kind::Ready};
        if (self->run_hook_) self->run_hook_(self->handle(), ready);
        return G_SOURCE_REMOVE;
      },
      start, [](gpointer data) { delete static_cast<Start*>(data); });

  loop_running_ = true;
  // An exit that went through before the loop started has set quit_pending_. In that case gtk_main
  // is skipped, so the startup source never runs.
  if (!quit_pending_) gtk_main();
  loop_running_ = false;
  {
    std::lock_guard lock(tasks_mutex_);
    // The end is marked under tasks_mutex_, and post_to_main checks it under the same lock, so no
    // task is queued after this clear.
    loop_ended_ = true;
    tasks_.clear();
  }
  RunEvent exit{RunEvent::Kind::Exit, exit_code_};
  if (run_hook_) run_hook_(handle(), exit);
  return exit_code_;
}

bool GtkBackend::post_to_main(std::function<void()> task) {
  // This unlocked check only refuses early; the check under the lock below decides, since run may
  // end the loop in between.
  if (loop_ended_) return false;
  if (on_main_thread()) {
    // A task posted on the main thread runs at once, ahead of any tasks still queued from other
    // threads.
    task();
    return true;
  }
  std::lock_guard lock(tasks_mutex_);
  if (loop_ended_) return false;
  tasks_.push_back(std::move(task));
  // At most one drain source is pending. drain_tasks clears the flag under the lock when it finds
  // the queue empty, so a later push schedules a new source.
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    // The source holds the backend alive until it has run.
    auto* keep = new std::shared_ptr<GtkBackend>(shared_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<GtkBackend>*>(data))->drain_tasks();
          return G_SOURCE_REMOVE;
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<GtkBackend>*>(data); });
  }
  return true;
}

void GtkBackend::drain_tasks() {
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(tasks_mutex_);
      if (tasks_.empty()) {
        drain_scheduled_ = false;
        return;
      }
      // Tasks run outside the lock so that they may post more; those land in tasks_ and are taken
      // by the next round of the loop.
      batch.swap(tasks_);
    }
    for (auto& task : batch) {
      // Once the loop has ended, the rest of the batch is dropped, just as run drops the queue.
      if (loop_ended_) return;
      task();
    }
  }
}

Status GtkBackend::require_main_thread(std::string_view operation) const {
  if (on_main_thread()) return {};
  // GTK is not thread-safe: a window call from elsewhere is a caller's fault,
  // refused here rather than left to corrupt the toolkit.
  std::string text = std::string(operation) + " refused: called off the main thread";
  log::error(text);
  return err(std::move(text));
}

// From the main thread this runs at once; from another thread it queues behind earlier tasks, and
// once the loop has ended it is dropped.
void GtkBackend::request_exit(int code) {
  post_to_main([self = shared_from_this(), code] { self->exit_requested(code); });
}

void GtkBackend::exit_requested(int code) {
  RunEvent event{RunEvent::Kind::ExitRequested, code};
  if (run_hook_) run_hook_(handle(), event);
  // The run hook vetoes by setting exit_prevented on the event it was given; the code is then not
  // recorded.
  if (event.exit_prevented) return;
  exit_code_ = code;
  // Inside a running gtk_main the loop is quit. A request that comes before run reaches gtk_main
  // sets quit_pending_ instead, which makes run skip the loop.
  if (loop_running_ && gtk_main_level() > 0) {
    gtk_main_quit();
  } else {
    quit_pending_ = true;
  }
}

namespace {

class GtkApp : public App {
 public:
  GtkApp(std::shared_ptr<GtkBackend> backend, SetupHook setup)
      : backend_(std::move(backend)), setup_(std::move(setup)) {}
  int run(RunEventHook on_run_event) override {
    return backend_->run(std::move(on_run_event), std::move(setup_));
  }
  AppHandle handle() const override { return backend_->handle(); }

 private:
  std::shared_ptr<GtkBackend> backend_;
  SetupHook setup_;
};

}  // namespace
}  // namespace quorvel::shell::gtk

namespace quorvel::shell {

struct Builder::Impl {
  gtk::Features features;
  SetupHook setup;
  CommandHandler handler;
  std::vector<WindowEventHook> window_hooks;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::url_opener(ClickedLinks clicked_links) {
  impl_->features.url_opener = clicked_links == ClickedLinks::OpenInDefaultHandler
                                   ? gtk::UrlOpener::ServiceAndClickedLinks
                                   : gtk::UrlOpener::Service;
  return *this;
}
Builder& Builder::notifications() {
  impl_->features.notifications = gtk::Notifications::On;
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}
Builder& Builder::command_handler(CommandHandler handler) {
  impl_->handler = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
  impl_->window_hooks.push_back(std::move(hook));
  return *this;
}
Builder& Builder::automation(Automation automation) {
  impl_->features.automation = automation;
  return *this;
}

// Without a display gtk_init_check fails and no backend is made; an init error is returned in
// place of an App.
Result<std::unique_ptr<App>> Builder::build(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) return err("failed to initialize GTK: no display");
  auto backend =
      std::make_shared<gtk::GtkBackend>(std::move(context), impl_->features,
                                        std::move(impl_->handler), std::move(impl_->window_hooks));
  if (auto ready = backend->init(); !ready) return std::move(ready).take_error();
  return std::unique_ptr<App>(
      std::make_unique<gtk::GtkApp>(std::move(backend), std::move(impl_->setup)));
}

}  // namespace quorvel::shell
