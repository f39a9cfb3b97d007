#include "dev_site.h"

#include <utility>
#include <vector>

#include "engine.h"
#include "live_reload.h"
#include "live_streams.h"
#include "monotonic_clock.h"
#include "tool_messages.h"

namespace {

// How often an idle stream gets a comment, so that it does not look dead.
constexpr int KEEP_ALIVE_MS = 15000;

} // namespace

std::unique_ptr<served_documents> dev_site::open(const char* folder, live_streams* streams, std::string* problem)
{
    folder_ = folder;
    streams_ = streams;
    // Pages served by an earlier run carry its states: they reload once.
    instance_ = std::to_string(now_ms());
    std::string error;
    // Watching starts first: a change made while the snapshot is read is
    // then taken in by the next request.
    watch_ = folder_watch::open(folder_, &error);
    if (watch_ == nullptr) {
        *problem = error; // it names the folder
        return nullptr;
    }
    folder_report report = watch_->take();
    auto first = std::make_unique<served_documents>();
    std::string state = live_reload_state(instance_, report.generation);
    if (!first->open_folder(folder, nullptr, report.being_written, streams_ != nullptr ? &state : nullptr, problem)) {
        return nullptr;
    }
    announced_ = report.generation;
    if (streams_ != nullptr) {
        streams_->set_state(state);
    }
    tell_problems(*first);
    serving_ = first.get();
    return first;
}

void dev_site::say(const std::string& line)
{
    if (line != last_said_) {
        complain("%s", line.c_str());
        last_said_ = line;
    }
}

void dev_site::tell_problems(const served_documents& documents)
{
    std::vector<std::string> lines = documents.folder_problems();
    if (streams_ != nullptr && documents.find(LIVE_RELOAD_PATH) != nullptr) {
        lines.push_back(std::string(LIVE_RELOAD_PATH) + ": the path of the live-reload stream; not served in dev mode");
    }
    for (const std::string& line : lines) {
        if (told_.insert(line).second) {
            complain("%s: %s", folder_.c_str(), line.c_str());
            if (streams_ != nullptr) {
                streams_->report(std::string(TOOL_NAME) + ": " + folder_ + ": " + line);
            }
        }
    }
}

void dev_site::refresh(engine* server, bool everything)
{
    std::lock_guard<std::mutex> hold(mutex_);
    folder_report report = watch_->take();
    if (report.changes.empty() && !report.everything_may_have_changed && !everything) {
        return;
    }
    auto next = std::make_unique<served_documents>();
    std::string problem;
    std::string state = live_reload_state(instance_, report.generation);
    if (!next->open_folder(folder_.c_str(), serving_, report.being_written, streams_ != nullptr ? &state : nullptr,
                           &problem)) {
        say(folder_ + ": still serving the folder as it was: " + problem);
        return;
    }
    tell_problems(*next);
    const served_documents* opened = next.get();
    if (!engine_switch(server, std::move(next), false, &problem)) {
        say(folder_ + ": still serving the folder as it was: " + problem);
        return;
    }
    serving_ = opened;
    last_said_.clear();
    // A snapshot made only because the watcher may have missed events (it
    // says so at every take while a folder is unwatched) changes no state:
    // announcing it would have every open page reload at each request.
    if (streams_ != nullptr && report.generation != announced_) {
        streams_->send(report.only_stylesheets ? LIVE_RELOAD_CSS : LIVE_RELOAD_RELOAD, state);
    }
    announced_ = report.generation;
}

dev_site::~dev_site()
{
    stop_announcing();
}

void dev_site::start_announcing(engine* server)
{
    if (streams_ == nullptr) {
        return;
    }
    announcer_ = std::thread([this, server] {
        uint64_t seen = 0;
        for (;;) {
            folder_wait_result result = watch_->wait_for_change(seen, KEEP_ALIVE_MS);
            if (result.stopped) {
                return;
            }
            if (result.generation == seen) {
                streams_->keep_alive();
                continue;
            }
            seen = result.generation;
            refresh(server, false);
        }
    });
}

void dev_site::stop_announcing()
{
    if (announcer_.joinable()) {
        watch_->stop_waiting();
        announcer_.join();
    }
}
