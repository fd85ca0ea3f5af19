// Owning pointers for the GLib things the Linux platform code holds: objects, errors, texts,
// text arrays and hash tables. Only .cpp files include this, next to their own GLib headers.
#pragma once

#include <memory>

#include <glib-object.h>

namespace ombri::platform {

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

struct TextFree {
    void operator()(gchar* text) const { g_free(text); }
};
using CharPtr = std::unique_ptr<gchar, TextFree>;

struct StrvFree {
    void operator()(gchar** v) const { g_strfreev(v); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const
    {
        if (table)
            g_hash_table_unref(table);
    }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

}  // namespace ombri::platform
