// Owning handles for GLib, GObject and WebKit objects: each one released with
// its own function when the handle goes, so no path forgets an unref.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace quorvel::shell::gtk {

template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* p) const {
    Release(p);
  }
};

template <class T, auto Release>
using Handle = std::unique_ptr<T, ReleaseWith<Release>>;

template <class T>
using ObjectHandle = Handle<T, g_object_unref>;
using BytesHandle = Handle<GBytes, g_bytes_unref>;
using ErrorHandle = Handle<GError, g_error_free>;
using ReplyHandle = Handle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

}  // namespace quorvel::shell::gtk
