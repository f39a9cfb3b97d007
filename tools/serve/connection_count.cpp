/*
 * Counts open connections under one mutex: connection_room checks the limit before counting,
 * connection_opened raises open and peak, and connection_closed lowers open and reports when
 * closes have ended a burst.
 */
#include "connection_count.h"

bool connection_room(connection_count* count)
{
    std::lock_guard<std::mutex> hold(count->mutex);
    return count->open < count->limit;
}

void connection_opened(connection_count* count)
{
    std::lock_guard<std::mutex> hold(count->mutex);
    ++count->open;
    if (count->open > count->peak) {
        count->peak = count->open;
    }
}

bool connection_closed(connection_count* count)
{
    std::lock_guard<std::mutex> hold(count->mutex);
    if (count->open > 0) {
        --count->open;
    }
    // The burst has ended only when both hold. Example: with peak 600 and open 300, the drop is
    // 300 (at least 256) and 300 is not above 300, so it returns true.
    if (count->peak - count->open < BURST_CONNECTIONS || count->open > count->peak / 2) {
        return false;
    }
    count->peak = count->open;
    return true;
}
