// Owning handles for GLib and GObject objects: each one released with its own
// function when the handle goes, so no path forgets an unref.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace quorvel::platform {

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
using VariantHandle = Handle<GVariant, g_variant_unref>;
using VariantIterHandle = Handle<GVariantIter, g_variant_iter_free>;
using CharsHandle = Handle<gchar, g_free>;
using MainContextHandle = Handle<GMainContext, g_main_context_unref>;

}  // namespace quorvel::platform
