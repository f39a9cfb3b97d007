#pragma once

// The connections open at once: held to the limit, and the end of a burst
// told. The memory a closed connection held goes back to the allocator,
// which keeps it for its own reuse; after a burst of closes it is worth
// handing it back to the system.

#include <mutex>

// Closes since the last give-back, at least, that make another worth it.
constexpr unsigned BURST_CONNECTIONS = 256;

struct connection_count {
    std::mutex mutex;
    unsigned limit = 0;
    unsigned open = 0;
    unsigned peak = 0; // the most open since the last give-back
};

// Whether a new connection fits under the limit, before it is counted.
// Threads accepting at the same instant can each be let in by it: then the
// limit is passed by one per thread at most.
bool connection_room(connection_count* count);

void connection_opened(connection_count* count);

// True when this close ends a burst: the connections open have fallen to
// half their peak or fewer, by at least BURST_CONNECTIONS. The peak starts
// again from what is open.
bool connection_closed(connection_count* count);
