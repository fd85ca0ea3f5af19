// Reads one column of a statement's row into `target` with one of Statement's typed readers, or
// returns the reader's error from the enclosing function: each reader refuses a value of the
// wrong type, which fails the row. For the row readers of the stores' .cpp files, which name
// their statement `row`.
#pragma once

#include "layer/foundation.hpp"

#define OMBRI_TAKE_COLUMN(target, reader, column)        \
    do {                                                 \
        auto value = row.reader(column);                 \
        if (!value)                                      \
            return unexpected(std::move(value).error()); \
        target = std::move(*value);                      \
    } while (false)
