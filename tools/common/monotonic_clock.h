#pragma once

// Milliseconds on a clock that only moves forward, whatever happens to the
// time of day: for deadlines and waits.

#include <cstdint>

int64_t now_ms();
