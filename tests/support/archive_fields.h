#pragma once

// Where the fields of an archive made by archive_bytes() lie, for damaging
// them one at a time.

#include <cstddef>

#include "support/archive_bytes.h"

constexpr size_t COUNT_AT = 0;
constexpr size_t header_at(size_t index)
{
    return 4 + 80 * index;
}
constexpr size_t CONTENT_TYPE_FIELD = 50;
constexpr size_t CONTENT_SIZE_FIELD = 72;
constexpr size_t CONTENT_OFFSET_FIELD = 76;
