#pragma once

// Follows the served file while the server runs: checks the path's identity
// when asked to, opens the path's last archive when it changed, and switches
// the engine as decide_target_change says, with one line on standard error
// for each switch, refusal or withdrawal.

#include <string>

#include "served_documents.h"

struct engine;

class target_watch {
public:
    // path as given on the command line; null for the running executable.
    explicit target_watch(const char* path) : path_(path) {}

    // The documents server started with; server is the engine it switches.
    void started_with(const served_documents& documents, engine* server);

    // One check; asked (a reload signal) opens the path again even when it
    // looks the same.
    void check(bool asked);

private:
    // Each reason once, so that a long relink in progress does not repeat
    // the same line every second.
    void say(const std::string& line);

    const char* path_;
    engine* server_ = nullptr;
    const served_documents* serving_ = nullptr; // held by the engine while current
    file_identity last_seen_;
    std::string last_said_;
};
