#include "target_watch.h"

#include <memory>

#include "engine.h"
#include "target_change.h"
#include "tool_messages.h"

void target_watch::started_with(const served_documents& documents, engine* server)
{
    server_ = server;
    serving_ = &documents;
    last_seen_ = documents.opened_as();
}

void target_watch::say(const std::string& line)
{
    if (line != last_said_) {
        complain("%s", line.c_str());
        last_said_ = line;
    }
}

void target_watch::check(bool asked)
{
    std::string name = path_ != nullptr ? path_ : "the running executable";
    // Whatever became of the path: an older archive's file, renamed away or
    // not, may have been rewritten under answers still sending from it.
    size_t cut = engine_cut_rewritten(server_);
    if (cut > 0) {
        complain("%s", cut_line(name, cut).c_str());
    }
    file_identity now;
    bool found = identify_target(path_, &now);
    target_facts facts;
    facts.changed = found && now != last_seen_;
    facts.asked = asked;
    if (!facts.changed && !facts.asked) {
        return;
    }
    if (found) {
        last_seen_ = now;
    }
    facts.serving = serving_ != nullptr;
    facts.same_file = serving_ != nullptr && found && now.same_file(serving_->opened_as());
    // Reading the old archive again is the one way to tell a relink, which
    // left it alone, from a rewrite in place that happens to grow the file.
    facts.old_unchanged = serving_ != nullptr && (!facts.same_file || serving_->archive_unchanged());
    auto next = std::make_unique<served_documents>();
    std::string problem;
    facts.new_good = next->open(path_, &problem);
    target_decision decision = decide_target_change(facts);
    const served_documents* opened = next.get();
    switch (decision.next) {
    case serve_next::as_before:
        break;
    case serve_next::new_archive:
        if (engine_switch(server_, std::move(next), decision.cut_answers, &problem)) {
            serving_ = opened;
            say(switch_line(name, opened->all().size(), decision.cut_answers));
            last_said_.clear();
            break;
        }
        if (!decision.cut_answers) {
            say(name + ": still serving the archive it had: " + problem);
            break;
        }
        [[fallthrough]];
    case serve_next::nothing:
        if (serving_ != nullptr) {
            engine_switch(server_, nullptr, decision.cut_answers, &problem);
            serving_ = nullptr;
        }
        say(name + ": changed in place; answering 503 until it holds a good archive again: " + problem);
        break;
    case serve_next::old_archive:
        say(name + ": still serving the archive it had: " + problem);
        break;
    }
}
