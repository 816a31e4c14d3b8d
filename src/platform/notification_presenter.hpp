// Where desktop notifications go when the system shows them through a window
// of the shell: on Windows the tray icon's balloon, which Windows 10 and 11
// show as a toast. The shell installs the presenter once its tray icon exists;
// show_notification hands every notification to it.
#pragma once

#include <functional>
#include <string>

#include "common/result.hpp"

namespace quorvel::platform {

using NotificationPresenter =
    std::function<Status(const std::string& title, const std::string& body)>;

// Any thread; the presenter is called on the caller's thread.
void set_notification_presenter(NotificationPresenter presenter);

}  // namespace quorvel::platform
