// An owner of an OpenSSL handle that frees it with the function the library names for it. Only
// .cpp files that include OpenSSL's own headers use it; this header includes none of them.
#pragma once

#include "layer/foundation.hpp"

#include <memory>

namespace ombri {

template <auto Free>
struct OpenSslFree {
    template <class T>
    void operator()(T* p) const { Free(p); }
};

template <class T, auto Free>
using OpenSslOwner = std::unique_ptr<T, OpenSslFree<Free>>;

}  // namespace ombri
