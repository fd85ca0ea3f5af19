// A step that may fail, written as one line: OMBRI_TRY(expr) is the value of `expr`, an
// Expected, or, when that holds an error, returns the error from the enclosing function (whose
// result's error type it converts to, as a written-out return of it would). For an
// Expected<void, E> it is a statement.
//
// It is a GNU statement expression, which gcc and clang both take; __extension__ keeps
// -Wpedantic quiet about it in both. The value is moved out once. `expr` must be a temporary:
// a named result would be moved from unseen, so that is refused at compile time.
#pragma once

#include "layer/foundation.hpp"

#include <type_traits>
#include <utility>

#include "common/expected.hpp"

namespace ombri::try_detail {

template <class T, class E>
T take_value(Expected<T, E>&& result)
{
    return std::move(result).value();
}

template <class E>
void take_value(Expected<void, E>&&)
{
}

}  // namespace ombri::try_detail

#define OMBRI_TRY(...)                                                                       \
    __extension__({                                                                          \
        auto&& ombri_try_result = (__VA_ARGS__);                                             \
        static_assert(!std::is_lvalue_reference_v<decltype(ombri_try_result)>,              \
                      "OMBRI_TRY takes a step's result, not a named one it would move from"); \
        if (!ombri_try_result)                                                               \
            return ::ombri::unexpected(std::move(ombri_try_result).error());                 \
        ::ombri::try_detail::take_value(std::move(ombri_try_result));                        \
    })
