/*
 * Keeps the single notification presenter the shell hands in and sends notifications through it,
 * guarding the stored function with one mutex.
 */
#include "platform/notifications.hpp"

#include <mutex>

#include "platform/win/notification_presenter.hpp"

namespace quorvel::platform {

namespace {

std::mutex& presenter_mutex() {
  static std::mutex mutex;
  return mutex;
}

NotificationPresenter& presenter() {
  static NotificationPresenter shown;
  return shown;
}

}  // namespace

void set_notification_presenter(NotificationPresenter present) {
  std::lock_guard lock(presenter_mutex());
  presenter() = std::move(present);
}

Status show_notification(const std::string& app_name, const std::string& title,
                         const std::string& body) {
  NotificationPresenter present;
  {
    std::lock_guard lock(presenter_mutex());
    // The presenter is copied under the lock and called after the lock is released, so a slow
    // presenter does not block setters or other callers.
    present = presenter();
  }
  if (!present) return err("no notification service");
  return present(app_name, title, body);
}

bool notifications_available() {
  std::lock_guard lock(presenter_mutex());
  return static_cast<bool>(presenter());
}

}  // namespace quorvel::platform
