// Reading record members one after the other, stopping at the first error, so that the first
// missing or mistyped member in declared order is the one named.
#pragma once

#include "layer/domain.hpp"

#define QUILLET_TRY(target, expr)                     \
    do {                                              \
        auto quillet_value = (expr);                  \
        if (!quillet_value)                           \
            return ombri::unexpected(quillet_value.error()); \
        target = std::move(*quillet_value);           \
    } while (false)
