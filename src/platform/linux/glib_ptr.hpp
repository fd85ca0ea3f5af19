// Owning pointers for the GLib things the Linux platform code holds: objects, errors, texts,
// text arrays and hash tables, and an owner of any other GLib-style handle that lets go of it
// with the function its library names for it. Only .cpp files include this, next to their own
// GLib headers.
#pragma once

#include "layer/foundation.hpp"

#include <memory>

#include <glib-object.h>

namespace ombri::platform {

template <auto Release>
struct GlibRelease {
    template <typename T>
    void operator()(T* handle) const
    {
        if (handle)
            Release(handle);
    }
};
template <typename T, auto Release>
using GlibPtr = std::unique_ptr<T, GlibRelease<Release>>;

template <typename T>
using ObjectPtr = GlibPtr<T, g_object_unref>;
using ErrorPtr = GlibPtr<GError, g_error_free>;
using CharPtr = GlibPtr<gchar, g_free>;
using StrvPtr = GlibPtr<gchar*, g_strfreev>;
using HashTablePtr = GlibPtr<GHashTable, g_hash_table_unref>;

}  // namespace ombri::platform
