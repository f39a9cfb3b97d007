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
    const char* content_length; // the first one's value, or null
    unsigned content_lengths = 1; // how many Content-Length lines came, when one did
    const char* host = nullptr;   // the Host line's value, when one came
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

// Whether a Host value is a host, optionally with ":port" (RFC 9110 section
// 7.2 with RFC 3986's uri-host): a name, an IPv4 address or a bracketed IP
// literal. Empty is allowed.
bool host_is_valid(const char* host);

// most_body: the longest body read (and dropped) before a GET or HEAD is
// answered; a longer announced one gets 413.
request_ruling rule_on_request(const request_facts& facts, uint64_t most_body);
