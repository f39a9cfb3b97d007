#pragma once

// What a request's header alone decides, before any document is looked up:
// whether its framing and Host can be trusted, whether its method is one
// this server answers, and whether a body it announces is read or refused.

#include <cstdint>

struct request_facts {
    const char* method;
    const char* version;        // "HTTP/1.1", "HTTP/1.0"
    unsigned host_headers;      // how many Host lines came
    bool transfer_encoding;     // a Transfer-Encoding line came
    const char* content_length; // its value, or null
};

struct request_ruling {
    // 0: look the document up; otherwise the answer: 204 (OPTIONS), 400,
    // 405, 413 or 501.
    unsigned status;
    // Answer before the body is read, then close. The body the client may
    // still be sending is read and dropped for a while (so that it sees the
    // answer rather than a reset), never taken for a next request.
    bool at_once;
};

// The methods a document can be asked for with; OPTIONS lists them.
constexpr const char* ALLOWED_METHODS = "GET, HEAD, OPTIONS";

// most_body: the longest body read (and dropped) before a GET or HEAD is
// answered; a longer announced one gets 413.
request_ruling rule_on_request(const request_facts& facts, uint64_t most_body);
