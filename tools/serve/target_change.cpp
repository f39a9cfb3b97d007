/*
 * Turns what one check of the served path found into the next serving step, and words the two
 * lines the watcher says about it. target_watch fills target_facts, calls decide_target_change,
 * and uses switch_line or cut_line for what it reports.
 */
#include "target_change.h"

target_decision decide_target_change(const target_facts& facts)
{
    target_decision decision;
    // With no new identity and no reload request, the default decision stands: as_before, with
    // nothing cut.
    if (!facts.changed && !facts.asked) {
        return decision;
    }
    // A replaced file stays whole under the old descriptor, so only the
    // served file itself can have lost its bytes.
    bool old_lost = facts.serving && facts.same_file && !facts.old_unchanged;
    decision.cut_answers = old_lost;
    if (facts.new_good) {
        decision.next = serve_next::new_archive;
    } else if (facts.serving && !old_lost) {
        decision.next = serve_next::old_archive;
    } else {
        decision.next = serve_next::nothing;
    }
    return decision;
}

std::string switch_line(const std::string& name, size_t documents, bool cut_answers)
{
    // For example, ("site", 1, false) gives "site: serving its last archive, 1 document".
    return name + ": serving its last archive, " + std::to_string(documents) +
           (documents == 1 ? " document" : " documents") +
           (cut_answers ? "; it changed in place, so answers in progress were cut" : "");
}

std::string cut_line(const std::string& name, size_t answers)
{
    return name + ": " + std::to_string(answers) + (answers == 1 ? " answer" : " answers") +
           " in progress cut: the file " + (answers == 1 ? "it was" : "they were") + " sending from changed in place";
}
