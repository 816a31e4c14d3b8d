// Desktop notifications through the session's notification service (on
// Windows the shell's presenter: platform/win/notification_presenter.hpp).
#pragma once

#include <string>

#include "common/result.hpp"

namespace quorvel::platform {

Status show_notification(const std::string& app_name, const std::string& title,
                         const std::string& body);
// Whether the session has a notification service to show them.
bool notifications_available();

}  // namespace quorvel::platform
