// The GLib owning handles, and the WebKit object only the shell holds.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/glib_handle.hpp"

namespace quorvel::shell::gtk {

using platform::BytesHandle;
using platform::ErrorHandle;
using platform::Handle;
using platform::ObjectHandle;
using platform::ReleaseWith;
using ReplyHandle = Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

}  // namespace quorvel::shell::gtk
