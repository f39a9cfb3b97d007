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

// A strong tag: a hash of the target's identity, then where the document
// lies (the archive's start in the file, the document's offset in the
// content area) and its size, so that two documents of one target never
// share a tag and no document keeps its tag across a relink.
std::string entity_tag(const target_identity& target, uint64_t archive_start, uint32_t offset, uint32_t size);

// Whether an If-None-Match value names tag ("*" names any). The comparison
// is weak, as the header asks: W/ is ignored on either side.
bool entity_tag_listed(const char* header, const std::string& tag);

// Whether an If-Range value lets a range be served: a strong tag equal to
// tag, or a date equal to last_modified.
bool if_range_holds(const char* header, const std::string& tag, time_t last_modified);

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(time_t seconds);

// Any of the three date forms a recipient must accept (IMF-fixdate, the
// obsolete RFC 850 form and asctime). False when text is none of them.
bool parse_http_date(const char* text, time_t* seconds);
