// Windows shows notifications through the shell's window (the tray icon's
// balloon or a toast): the shell hands its presenter in here at start-up, and
// show_notification() goes to it. Without one nothing is shown.
#pragma once

#include <functional>
#include <string>

#include "common/result.hpp"

namespace quorvel::platform {

using NotificationPresenter = std::function<Status(
    const std::string& app_name, const std::string& title, const std::string& body)>;

// Called from any thread; the presenter runs on the caller's thread of
// show_notification() and posts to its own window as it needs.
void set_notification_presenter(NotificationPresenter present);

}  // namespace quorvel::platform
