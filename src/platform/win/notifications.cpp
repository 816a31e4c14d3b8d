// Desktop notifications on Windows go through the shell's tray icon, which
// installs itself as the presenter once it exists.
#include "platform/notifications.hpp"

#include <mutex>

#include "platform/notification_presenter.hpp"

namespace quorvel::platform {
namespace {

std::mutex presenter_mutex;
NotificationPresenter& presenter() {
  // Never destroyed: a detached thread may notify while the process ends.
  static auto* installed = new NotificationPresenter();
  return *installed;
}

}  // namespace

void set_notification_presenter(NotificationPresenter next) {
  std::lock_guard lock(presenter_mutex);
  presenter() = std::move(next);
}

Status show_notification(const std::string&, const std::string& title, const std::string& body) {
  NotificationPresenter show;
  {
    std::lock_guard lock(presenter_mutex);
    show = presenter();
  }
  if (!show) return err("No tray icon to show the notification.");
  return show(title, body);
}

bool notifications_available() {
  std::lock_guard lock(presenter_mutex);
  return static_cast<bool>(presenter());
}

}  // namespace quorvel::platform
