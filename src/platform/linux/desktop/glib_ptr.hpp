// Owning pointers for the GLib things both desktop parts hold: objects and errors. Only the
// desktop .cpp files include this, next to their own GLib headers.
#pragma once

#include <memory>

#include <glib-object.h>

namespace ombri::platform::desktop {

template <typename T>
struct ObjectUnref {
    void operator()(T* object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref<T>>;

struct ErrorFree {
    void operator()(GError* e) const
    {
        if (e)
            g_error_free(e);
    }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

}  // namespace ombri::platform::desktop
