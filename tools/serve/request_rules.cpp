#include "request_rules.h"

#include <cstring>

namespace {

// Every method registered for HTTP/1.1 semantics; others are not known here
// at all (501), where these are known but not allowed (405).
const char* const KNOWN_METHODS[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

bool known_method(const char* method)
{
    for (const char* known : KNOWN_METHODS) {
        if (std::strcmp(method, known) == 0) {
            return true;
        }
    }
    return false;
}

// False for anything but digits; a value too large to hold counts as too long.
bool parse_length(const char* text, uint64_t* length)
{
    if (*text == '\0') {
        return false;
    }
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        unsigned digit = static_cast<unsigned>(*p - '0');
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    *length = value;
    return true;
}

// RFC 3986's unreserved and sub-delims, and '%' of its pct-encoded: what a
// reg-name may hold (and an IPv4 address, a subset).
bool name_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("-._~%!$&'()*+,;=", c) != nullptr;
}

bool literal_character(char c)
{
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.' ||
           name_character(c);
}

} // namespace

bool host_is_valid(const char* host)
{
    const char* p = host;
    if (*p == '[') {
        for (++p; *p != ']'; ++p) {
            if (*p == '\0' || !literal_character(*p)) {
                return false;
            }
        }
        ++p;
    } else {
        while (*p != '\0' && *p != ':') {
            if (!name_character(*p++)) {
                return false;
            }
        }
    }
    if (*p == ':') {
        for (++p; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9') {
                return false;
            }
        }
    }
    return *p == '\0';
}

request_ruling rule_on_request(const request_facts& facts, uint64_t most_body)
{
    uint64_t length = 0;
    // Both framings at once is how requests are smuggled past a proxy that
    // reads the other one: nothing after this header can be trusted.
    if (facts.transfer_encoding && facts.content_length != nullptr) {
        return {400, true};
    }
    // Two lengths, even equal ones: the engine reads only the first, and
    // whatever stands between this server and the client may read another.
    if (facts.content_length != nullptr &&
        (facts.content_lengths > 1 || !parse_length(facts.content_length, &length))) {
        return {400, true};
    }
    bool http_1_1 = std::strcmp(facts.version, "HTTP/1.1") == 0;
    if (facts.host_headers > 1 || (http_1_1 && facts.host_headers == 0) ||
        (facts.host != nullptr && !host_is_valid(facts.host))) {
        return {400, true};
    }
    bool body = facts.transfer_encoding || length > 0;
    bool document_method = std::strcmp(facts.method, "GET") == 0 || std::strcmp(facts.method, "HEAD") == 0;
    if (!known_method(facts.method)) {
        return {501, body};
    }
    if (length > most_body) {
        return {413, true};
    }
    if (std::strcmp(facts.method, "OPTIONS") == 0) {
        return {204, body};
    }
    if (!document_method) {
        return {405, body};
    }
    return {0, false};
}
