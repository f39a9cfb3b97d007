#pragma once

// What the server does when the file it serves from changes under it. A
// relink appends a new archive and leaves the old one's bytes in place; a
// replacement by rename leaves the old file whole under its old descriptor;
// a rewrite in place (cp, rsync --inplace) changes bytes that answers in
// progress may already be sending.

#include <cstddef>
#include <string>

// What a check found. The new archive is the one the path holds now.
struct target_facts {
    bool changed = false;         // the path's identity differs from the last check's
    bool asked = false;           // a reload was asked for (SIGHUP)
    bool serving = false;         // an archive is being served
    bool same_file = false;       // the path still names the served file (same inode)
    bool old_unchanged = false;   // the served archive's bytes are still as they were
    bool new_good = false;        // the path holds a well-formed archive
};

enum class serve_next {
    as_before,   // nothing to do
    new_archive, // switch to the path's archive; answers in progress finish from the old one
    old_archive, // keep the served archive (the new one is not good), and say why
    nothing,     // answer 503 until the path holds a good archive again
};

struct target_decision {
    serve_next next = serve_next::as_before;
    // The old bytes are gone or mixed with others': an answer still sending
    // them would be a lie, so it is cut.
    bool cut_answers = false;
};

target_decision decide_target_change(const target_facts& facts);

// The line said when the server switches to the path's new archive: name is
// the path, or what stands for the running executable.
std::string switch_line(const std::string& name, size_t documents, bool cut_answers);

// The line said when answers in progress are cut because the file they were
// sending from, an older archive's perhaps, changed in place.
std::string cut_line(const std::string& name, size_t answers);
