#pragma once

// The live-reload event streams of the pages open in dev mode, one per
// connection to LIVE_RELOAD_PATH (live_reload.h). A stream's answer has no
// end: when it has nothing to send, its connection is suspended in the
// engine, and an event resumes it.

#include <microhttpd.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

class live_streams {
public:
    // A new stream's answer for connection, in an engine that lets
    // connections be suspended: it starts with the hello event carrying the
    // state now, then a report event for each line told so far. Null when
    // it cannot be made.
    MHD_Response* open(MHD_Connection* connection);

    // The state pages served from now on carry.
    void set_state(const std::string& state);
    // Sends event, with the new state as its data, to every open stream,
    // and makes it the state.
    void send(const char* event, const std::string& state);
    // Tells every page's console, the pages opened later too.
    void report(const std::string& line);
    // A comment on every stream, so that idle ones do not look dead.
    void keep_alive();
    // Ends every stream, and those opened from now on at once: for a stop,
    // which must find no connection suspended.
    void end_all();

private:
    struct stream {
        live_streams* owner = nullptr;
        MHD_Connection* connection = nullptr;
        std::string pending;
        bool suspended = false;
    };
    static ssize_t read_stream(void* closure, uint64_t position, char* buffer, size_t most);
    static void free_stream(void* closure);
    // Under the lock.
    void push(stream& to, const std::string& text);

    std::mutex mutex_;
    std::set<stream*> streams_;
    std::string state_;
    std::vector<std::string> reports_;
    bool ended_ = false;
};
