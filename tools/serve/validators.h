#pragma once

// What lets a client keep a copy and ask whether it is still current:
// entity tags and HTTP dates.

#include <cstdint>
#include <ctime>
#include <string>

// Which file the documents come from, as found when the server started. A
// relink appends a new archive, which changes the size and the modification
// time; a replaced file has another inode.
struct target_identity {
    uint64_t device;
    uint64_t inode;
    uint64_t size;
    int64_t modified_seconds;
    int64_t modified_nanoseconds;
};

// A strong tag: the SHA-256 digest of the bytes sent, in hex and quotes.
// It depends on nothing but those bytes, so every copy of a target, on any
// replica, relinked or not, gives every document the same tag, and a gzip
// or br twin has its own.
std::string entity_tag(const unsigned char digest[32]);

// Whether an If-None-Match value names tag ("*" names any). The comparison
// is weak, as the header asks: W/ is ignored on either side.
bool entity_tag_listed(const char* header, const std::string& tag);

// The request's preconditions, each null when not sent.
struct request_conditions {
    const char* if_match;
    const char* if_unmodified_since;
    const char* if_none_match;
    const char* if_modified_since;
};

enum class precondition { holds, not_modified, failed };

// Evaluates them in RFC 9110's order for a GET or HEAD of a representation
// with this strong tag and time: If-Match (compared strongly; a failure is
// 412), else If-Unmodified-Since (412 when modified after it); then
// If-None-Match (a match is 304), else If-Modified-Since (304 when not
// modified after it). A date that cannot be read is ignored.
precondition evaluate_preconditions(const request_conditions& conditions, const std::string& tag,
                                    time_t last_modified);

// Whether an If-Range value lets a range be served: a strong tag equal to
// tag, or a date equal to last_modified.
bool if_range_holds(const char* header, const std::string& tag, time_t last_modified);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(time_t seconds);

// Any of the three date forms a recipient must accept (IMF-fixdate, the
// obsolete RFC 850 form and asctime). False when text is none of them.
bool parse_http_date(const char* text, time_t* seconds);
