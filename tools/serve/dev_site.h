#pragma once

// A folder served live (quillmar-serve --dev): the site is a snapshot of the
// folder as quillmar-link would link it, held in memory, and each request
// first takes in the folder watcher's settled changes; when there are any, a
// new snapshot is made and switched in as a relinked archive is, so that a
// request that starts after a save has returned is answered from the saved
// bytes. A file still being written keeps the bytes it had.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "folder_watch.h"
#include "served_documents.h"

struct engine;
class live_streams;

class dev_site {
public:
    // Starts watching folder and makes its first snapshot, telling what
    // quillmar-link would refuse in it on standard error. With streams, its
    // pages carry the live-reload script, each new snapshot is announced on
    // the streams, and the problems go to the pages' consoles too. Null
    // with the reason in problem.
    std::unique_ptr<served_documents> open(const char* folder, live_streams* streams, std::string* problem);

    ~dev_site();

    // With streams: starts a thread that makes a new snapshot as soon as a
    // change settles, even with no request, so that open pages hear of it.
    void start_announcing(engine* server);
    // Ends that thread, before the engine stops.
    void stop_announcing();

    // Takes in the folder's changes and switches server, which serves the
    // snapshot made last, to a new snapshot when any settled, or whatever the watcher says when everything is true (a
    // reload signal). Safe from any thread; one snapshot is made at a time,
    // and requests that come meanwhile wait for it.
    void refresh(engine* server, bool everything);

private:
    void say(const std::string& line);
    void tell_problems(const served_documents& documents);

    std::mutex mutex_;
    std::string folder_;
    std::unique_ptr<folder_watch> watch_;
    const served_documents* serving_ = nullptr; // the last snapshot, held by the engine while current
    std::set<std::string> told_; // problem lines said already
    std::string last_said_;
    live_streams* streams_ = nullptr;
    std::string instance_; // this run's part of the live-reload state
    std::thread announcer_;
    uint64_t announced_ = 0; // the watcher's generation of the last snapshot
};
