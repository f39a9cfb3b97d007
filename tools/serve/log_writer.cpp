#include "log_writer.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "serve_platform.h"

namespace {

// Once woken for a line, the writer lets others gather this long, or up to
// this many bytes, so that one write carries many lines. Waking it for every
// line cost a thread switch per request and doubled a small answer's CPU time.
constexpr std::chrono::milliseconds GATHER_TIME(10);
constexpr size_t GATHER_BYTES = 64 * 1024;

std::mutex waiting_mutex;
std::condition_variable wake_writer;
std::condition_variable writer_idle;
std::string waiting;       // lines not yet handed to the writer
unsigned long long dropped = 0;
int next_descriptor = -1;  // a reopened file, taken by the writer between writes
bool writing = false;      // the writer holds a batch
bool ending = false;
const char* log_path = nullptr;
int descriptor = 1;        // only the writer touches it once started

// All of bytes, or false when the output refuses them.
bool write_all(int to, const char* bytes, size_t size)
{
    while (size > 0) {
        long wrote = serve_write(to, bytes, size);
        if (wrote <= 0) {
            return false;
        }
        bytes += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

void write_lines()
{
    std::string batch;
    std::unique_lock<std::mutex> held(waiting_mutex);
    for (;;) {
        writing = false;
        writer_idle.notify_all();
        wake_writer.wait(held, [] { return !waiting.empty() || ending || next_descriptor >= 0; });
        wake_writer.wait_for(held, GATHER_TIME,
                             [] { return waiting.size() >= GATHER_BYTES || ending || next_descriptor >= 0; });
        if (next_descriptor >= 0) {
            if (descriptor != 1) {
                serve_close_file(descriptor);
            }
            descriptor = next_descriptor;
            next_descriptor = -1;
        }
        if (waiting.empty() && ending) {
            return;
        }
        batch.swap(waiting);
        waiting.clear();
        writing = true;
        held.unlock();
        bool written = write_all(descriptor, batch.data(), batch.size());
        held.lock();
        if (!written) {
            // Counted as lines, as they were added.
            for (char c : batch) {
                dropped += c == '\n';
            }
        } else if (dropped > 0) {
            char said[128];
            int length = std::snprintf(said, sizeof said,
                                       "quillmar-serve: %llu log lines dropped while the log output was stalled\n",
                                       dropped);
            dropped = 0;
            held.unlock();
            write_all(descriptor, said, static_cast<size_t>(length));
            held.lock();
        }
        batch.clear();
    }
}

int open_log(const char* path, std::string* problem)
{
    std::string reason;
    int opened = serve_open_log(path, &reason);
    if (opened < 0) {
        *problem = std::string(path) + ": cannot open: " + reason;
    }
    return opened;
}

} // namespace

bool log_start(const char* path, std::string* problem)
{
    log_path = path;
    if (path != nullptr) {
        descriptor = open_log(path, problem);
        if (descriptor < 0) {
            return false;
        }
    }
    std::thread(write_lines).detach();
    return true;
}

void log_line(const char* line, size_t size)
{
    std::lock_guard<std::mutex> hold(waiting_mutex);
    if (waiting.size() + size > LOG_BUFFER_BYTES) {
        ++dropped;
        return;
    }
    bool was_empty = waiting.empty();
    waiting.append(line, size);
    // A writer at work comes back for more by itself, and one gathering is
    // woken only once it has enough.
    bool gathered = waiting.size() >= GATHER_BYTES && waiting.size() - size < GATHER_BYTES;
    if ((was_empty && !writing) || gathered) {
        wake_writer.notify_one();
    }
}

bool log_reopen(std::string* problem)
{
    if (log_path == nullptr) {
        return true;
    }
    int opened = open_log(log_path, problem);
    if (opened < 0) {
        return false;
    }
    std::lock_guard<std::mutex> hold(waiting_mutex);
    if (next_descriptor >= 0) {
        serve_close_file(next_descriptor);
    }
    next_descriptor = opened;
    wake_writer.notify_one();
    return true;
}

void log_stop(int wait_ms)
{
    std::unique_lock<std::mutex> held(waiting_mutex);
    ending = true;
    wake_writer.notify_one();
    writer_idle.wait_for(held, std::chrono::milliseconds(wait_ms), [] { return waiting.empty() && !writing; });
}
