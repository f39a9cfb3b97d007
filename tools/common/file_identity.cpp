/*
 * Two identities are equal only when they name the same file with the same size and the same
 * modification and change times, to the nanosecond.
 */
#include "file_identity.h"

bool file_identity::operator==(const file_identity& other) const
{
    return same_file(other) && size == other.size && modified_seconds == other.modified_seconds &&
           modified_nanoseconds == other.modified_nanoseconds && changed_seconds == other.changed_seconds &&
           changed_nanoseconds == other.changed_nanoseconds;
}
