/*
 * Serves each live-reload event stream as an endless libmicrohttpd response, fed from that
 * stream's own buffer of pending text. open queues the retry, hello and earlier report events,
 * registers the stream, and hands the engine read_stream. read_stream copies out pending text, or
 * suspends the connection when there is none. push, used by send, report and keep_alive, appends
 * text and resumes a suspended connection. All of this shared state is guarded by mutex_, and
 * end_all resumes every suspended stream so that read_stream can finish it.
 */
#include "live_streams.h"

#include <cstring>

#include "live_reload.h"

namespace {

// Browsers wait this long before they connect again to a stream that was
// cut, as when the server restarts.
constexpr unsigned RECONNECT_MS = 1000;

} // namespace

MHD_Response* live_streams::open(MHD_Connection* connection)
{
    // The stream belongs to the response: free_stream deletes it once the engine is done with it.
    auto* opened = new stream;
    opened->owner = this;
    opened->connection = connection;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The opening text is queued under the same lock that registers the stream. Any event sent
        // meanwhile therefore lands after the hello and the reports.
        opened->pending = format_retry(RECONNECT_MS) + format_event(LIVE_RELOAD_HELLO, state_);
        for (const std::string& line : reports_) {
            opened->pending += format_event(LIVE_RELOAD_REPORT, line);
        }
        streams_.insert(opened);
    }
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, read_stream, opened, free_stream);
    if (response == nullptr) {
        // free_stream also removes the stream from streams_, which it was already added to.
        free_stream(opened);
        return nullptr;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    return response;
}

ssize_t live_streams::read_stream(void* closure, uint64_t, char* buffer, size_t most)
{
    auto* reading = static_cast<stream*>(closure);
    live_streams& owner = *reading->owner;
    std::lock_guard<std::mutex> hold(owner.mutex_);
    if (reading->pending.empty()) {
        if (owner.ended_) {
            // An ended stream ends only once its pending text has been sent.
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        // Resumed by the next push, under the same lock.
        reading->suspended = true;
        MHD_suspend_connection(reading->connection);
        // Returning 0 with the connection suspended makes the engine wait. push resumes the
        // connection only when the suspended flag is set, which happens here under the lock.
        return 0;
    }
    // At most `most` bytes are copied; the rest stays pending for the next call.
    size_t size = reading->pending.size() < most ? reading->pending.size() : most;
    std::memcpy(buffer, reading->pending.data(), size);
    reading->pending.erase(0, size);
    return static_cast<ssize_t>(size);
}

void live_streams::free_stream(void* closure)
{
    auto* freed = static_cast<stream*>(closure);
    {
        std::lock_guard<std::mutex> hold(freed->owner->mutex_);
        // The stream is removed under the lock, so no push can reach it after it is deleted.
        freed->owner->streams_.erase(freed);
    }
    delete freed;
}

void live_streams::push(stream& to, const std::string& text)
{
    to.pending += text;
    if (to.suspended) {
        to.suspended = false;
        MHD_resume_connection(to.connection);
    }
}

void live_streams::set_state(const std::string& state)
{
    std::lock_guard<std::mutex> hold(mutex_);
    // Only streams opened later see this state, in their hello event; nothing is pushed.
    state_ = state;
}

void live_streams::send(const char* event, const std::string& state)
{
    std::lock_guard<std::mutex> hold(mutex_);
    state_ = state;
    for (stream* each : streams_) {
        push(*each, format_event(event, state));
    }
}

void live_streams::report(const std::string& line)
{
    std::lock_guard<std::mutex> hold(mutex_);
    // Reports are kept so that every stream opened later replays them.
    reports_.push_back(line);
    for (stream* each : streams_) {
        push(*each, format_event(LIVE_RELOAD_REPORT, line));
    }
}

void live_streams::keep_alive()
{
    std::lock_guard<std::mutex> hold(mutex_);
    for (stream* each : streams_) {
        push(*each, LIVE_RELOAD_KEEP_ALIVE);
    }
}

void live_streams::end_all()
{
    std::lock_guard<std::mutex> hold(mutex_);
    // ended_ makes read_stream finish each stream once its pending text is empty, including
    // streams opened after this.
    ended_ = true;
    for (stream* each : streams_) {
        if (each->suspended) {
            each->suspended = false;
            MHD_resume_connection(each->connection);
        }
    }
}
