#include "dev_site.h"

#include <utility>
#include <vector>

#include "engine.h"
#include "tool_messages.h"

std::unique_ptr<served_documents> dev_site::open(const char* folder, std::string* problem)
{
    folder_ = folder;
    std::string error;
    // Watching starts first: a change made while the snapshot is read is
    // then taken in by the next request.
    watch_ = folder_watch::open(folder_, &error);
    if (watch_ == nullptr) {
        *problem = folder_ + ": cannot watch the folder: " + error;
        return nullptr;
    }
    folder_report report = watch_->take();
    auto first = std::make_unique<served_documents>();
    if (!first->open_folder(folder, nullptr, report.being_written, problem)) {
        return nullptr;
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
    for (const std::string& line : documents.folder_problems()) {
        if (told_.insert(line).second) {
            complain("%s: %s", folder_.c_str(), line.c_str());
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
    if (!next->open_folder(folder_.c_str(), serving_, report.being_written, &problem)) {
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
}
