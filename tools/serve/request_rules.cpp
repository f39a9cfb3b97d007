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

} // namespace

request_ruling rule_on_request(const request_facts& facts, uint64_t most_body)
{
    uint64_t length = 0;
    // Both framings at once is how requests are smuggled past a proxy that
    // reads the other one: nothing after this header can be trusted.
    if (facts.transfer_encoding && facts.content_length != nullptr) {
        return {400, true};
    }
    if (facts.content_length != nullptr && !parse_length(facts.content_length, &length)) {
        return {400, true};
    }
    bool http_1_1 = std::strcmp(facts.version, "HTTP/1.1") == 0;
    if (facts.host_headers > 1 || (http_1_1 && facts.host_headers == 0)) {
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
