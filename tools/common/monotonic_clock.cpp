/*
 * Reads the steady clock as whole milliseconds since its start.
 */
#include "monotonic_clock.h"

#include <chrono>

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
