// The server's decisions, case by case: what a target names, which requests
// are refused from their header alone, how the certificate and key cross from
// the process that reads them as root, what a Range asks for, which coding a
// document goes out with, when a client's copy is current, and how a request
// shows in the log, how a body is read in checked blocks, and which answers
// the server compresses itself and keeps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_checks.h"
#include "byte_ranges.h"
#include "certificate_dates.h"
#include "certificate_handover.h"
#include "compression_choice.h"
#include "connection_count.h"
#include "log_text.h"
#include "request_path.h"
#include "request_rules.h"
#include "serve_options.h"
#include "target_change.h"
#include "validators.h"

namespace {

TEST(request_path, DecodesTargetsStrictly)
{
    struct row {
        const char* target;
        request_path result;
        const char* path; // for usable
    };
    // A usable row carries the expected normalised path; refusals carry null. Length is judged on
    // the path before normalising: "/a/../aaa..." is too_long even though folding would shorten
    // it. A bad escape in a target of similar length is reported as malformed, not too_long.
    // Empty, "*", relative and ftp targets are malformed. So are broken escapes ("%zz", "%2", a
    // lone "%"), a decoded NUL, a raw tab and DEL.
    const std::vector<row> rows = {
        {"/", request_path::usable, "/"},
        {"/index.html?x=%zz", request_path::usable, "/index.html"},
        {"/caf%C3%A9.html", request_path::usable, "/caf\xc3\xa9.html"},
        {"/100%25.css", request_path::usable, "/100%.css"},
        {"/a%3Fb", request_path::usable, "/a?b"},
        // Normalised after decoding: every spelling of a path is one path.
        {"/css/%2e%2e/x", request_path::usable, "/x"},
        {"/css/%2E/site.css", request_path::usable, "/css/site.css"},
        {"//css///site.css", request_path::usable, "/css/site.css"},
        {"/a/b/../../c", request_path::usable, "/c"},
        {"/../../etc/passwd", request_path::usable, "/etc/passwd"},
        {"/css%2f..%2fsite.css", request_path::usable, "/site.css"},
        {"/blog/", request_path::usable, "/blog/"},
        {"/blog/.", request_path::usable, "/blog/"},
        {"/blog/..", request_path::usable, "/"},
        {"/blog//", request_path::usable, "/blog/"},
        {"/..", request_path::usable, "/"},
        {"/.hidden/..x", request_path::usable, "/.hidden/..x"},
        {"/a/../../b/./c/", request_path::usable, "/b/c/"},
        {"http://example.org/a/b?q", request_path::usable, "/a/b"},
        {"HTTPS://example.org:8443/c", request_path::usable, "/c"},
        {"http://example.org", request_path::usable, "/"},
        {"http://example.org?q=1", request_path::usable, "/"},
        {"/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", request_path::too_long, nullptr},
        // The whole path must fit before it is normalised.
        {"/a/../aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", request_path::too_long, nullptr},
        {"/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa%zz", request_path::malformed, nullptr},
        {"", request_path::malformed, nullptr},
        {"*", request_path::malformed, nullptr},
        {"index.html", request_path::malformed, nullptr},
        {"ftp://example.org/a", request_path::malformed, nullptr},
        {"/bad%zz", request_path::malformed, nullptr},
        {"/bad%2", request_path::malformed, nullptr},
        {"/bad%", request_path::malformed, nullptr},
        {"/nul%00", request_path::malformed, nullptr},
        {"/tab\there", request_path::malformed, nullptr},
        {"/del\x7f", request_path::malformed, nullptr},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.target);
        // The buffer size is passed in, so the too_long rows depend on it staying 64 bytes; a
        // larger buffer may turn them usable.
        char out[64];
        EXPECT_EQ(decode_request_path(case_.target, out, sizeof out), case_.result);
        // out is compared only for usable results, since the test assumes nothing about what a
        // refusal leaves in it.
        if (case_.result == request_path::usable) {
            EXPECT_STREQ(out, case_.path);
        }
    }
}

// Three judgements on paths that are already normalised. A path is hidden when any segment starts
// with a dot, except a first segment that is exactly ".well-known": "/.well-knownx/a" is hidden,
// and so is a dotted name below ".well-known". A path names a file when its last segment holds a
// dot. So "/v1.2/page", "/app/settings" and paths ending in "/" do not, while "/.well-known" does.
// encoded_path escapes space, bytes above 0x7f, "?", "#" and "%" with uppercase hex.
TEST(request_path, WhatANormalisedPathSaysAboutItself)
{
    struct row {
        const char* path;
        bool hidden;
        bool file;
        const char* location;
    };
    const std::vector<row> rows = {
        {"/", false, false, "/"},
        {"/index.html", false, true, "/index.html"},
        {"/app/settings", false, false, "/app/settings"},
        {"/app/settings/", false, false, "/app/settings/"},
        {"/v1.2/page", false, false, "/v1.2/page"},
        {"/.env", true, true, "/.env"},
        {"/.git/config", true, false, "/.git/config"},
        {"/css/.hidden.css", true, true, "/css/.hidden.css"},
        {"/.well-known/security.txt", false, true, "/.well-known/security.txt"},
        {"/.well-known", false, true, "/.well-known"},
        {"/.well-known/.secret", true, true, "/.well-known/.secret"},
        {"/.well-knownx/a", true, false, "/.well-knownx/a"},
        {"/docs/my notes", false, false, "/docs/my%20notes"},
        {"/caf\xc3\xa9?#%", false, false, "/caf%C3%A9%3F%23%25"},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.path);
        EXPECT_EQ(path_is_hidden(case_.path), case_.hidden);
        EXPECT_EQ(path_names_a_file(case_.path), case_.file);
        EXPECT_EQ(encoded_path(case_.path), case_.location);
    }
}

// A Location header is a URI reference: a query is passed on as sent where
// a URI may hold its bytes, and escaped where it may not.
TEST(request_path, QueryForALocation)
{
    struct row {
        std::string query;
        std::string location;
    };
    // A "%" followed by two hex digits passes unchanged in either letter case ("%41%e9"). A "%"
    // without two hex digits after it becomes "%25", so "?%4" gives "?%254" and "?100%" gives
    // "?100%25". Control bytes, space, DEL, bytes above 0x7f and the delimiters in the last short
    // row are escaped with uppercase hex. An empty query stays empty and a lone "?" is kept. The
    // 3000-byte row shows that the output has no length cap.
    const std::vector<row> rows = {
        {"", ""},
        {"?", "?"},
        {"?page=2&sort=new", "?page=2&sort=new"},
        {"?a/b:c@d?e!$'()*+,;=-._~", "?a/b:c@d?e!$'()*+,;=-._~"},
        {"?q=%41%e9", "?q=%41%e9"},
        {"?a\rb", "?a%0Db"},
        {"?a b\tc\nd", "?a%20b%09c%0Ad"},
        {"?\x01\x1f\x7f\xff\xc3\xa9", "?%01%1F%7F%FF%C3%A9"},
        {"?100%", "?100%25"},
        {"?%4", "?%254"},
        {"?%zz", "?%25zz"},
        {"?\"<>\\^`{|}#[]", "?%22%3C%3E%5C%5E%60%7B%7C%7D%23%5B%5D"},
        {"?q=" + std::string(3000, 'x'), "?q=" + std::string(3000, 'x')},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.query);
        // encoded_query takes the query with its leading "?" and returns it ready to append to an
        // encoded path.
        EXPECT_EQ(encoded_query(case_.query.c_str()), case_.location);
    }
}

// Each row builds request_facts from the method, the version, the number of Host headers, a
// chunked flag and the Content-Length text. rule_on_request judges it against a body limit of MOST
// bytes. Status 0 means the request goes on to be served. at_once is set on every 400 and 413 row,
// and on each 405, 501 or 204 that arrives with a non-empty or chunked body. It is unset for those
// statuses when there is no body or the length is "0". Method names are case-sensitive: "get" is
// unknown and gets 501.
TEST(request_rules, RefusesFromTheHeaderAloneWhatCannotBeAnswered)
{
    // A Content-Length of exactly 65536 passes, 65537 gets 413, and a length too large for 64 bits
    // also gets 413, not 400.
    constexpr uint64_t MOST = 65536;
    struct row {
        const char* method;
        const char* version;
        unsigned hosts;
        bool chunked;
        const char* length;
        unsigned status;
        bool at_once;
    };
    const std::vector<row> rows = {
        {"GET", "HTTP/1.1", 1, false, nullptr, 0, false},
        {"HEAD", "HTTP/1.1", 1, false, "0", 0, false},
        {"GET", "HTTP/1.0", 0, false, nullptr, 0, false},
        // A small body of a GET is read and dropped; a long one is refused.
        {"GET", "HTTP/1.1", 1, false, "65536", 0, false},
        {"GET", "HTTP/1.1", 1, true, nullptr, 0, false},
        {"GET", "HTTP/1.1", 1, false, "65537", 413, true},
        {"GET", "HTTP/1.1", 1, false, "99999999999999999999999", 413, true},
        // Host: exactly one on HTTP/1.1, at most one before.
        {"GET", "HTTP/1.1", 0, false, nullptr, 400, true},
        {"GET", "HTTP/1.1", 2, false, nullptr, 400, true},
        {"GET", "HTTP/1.0", 2, false, nullptr, 400, true},
        // Two framings, or a length that is not one.
        {"GET", "HTTP/1.1", 1, true, "5", 400, true},
        {"POST", "HTTP/1.1", 1, true, "0", 400, true},
        {"GET", "HTTP/1.1", 1, false, "5x", 400, true},
        {"GET", "HTTP/1.1", 1, false, "", 400, true},
        // Other methods: known ones 405, unknown ones 501, with their body
        // refused at once.
        {"POST", "HTTP/1.1", 1, false, nullptr, 405, false},
        {"DELETE", "HTTP/1.1", 1, false, "0", 405, false},
        {"POST", "HTTP/1.1", 1, false, "10", 405, true},
        {"PUT", "HTTP/1.1", 1, true, nullptr, 405, true},
        {"PUT", "HTTP/1.1", 1, false, "1048576", 413, true},
        {"BREW", "HTTP/1.1", 1, false, nullptr, 501, false},
        {"get", "HTTP/1.1", 1, false, nullptr, 501, false},
        {"BREW", "HTTP/1.1", 1, false, "1048576", 501, true},
        {"OPTIONS", "HTTP/1.1", 1, false, nullptr, 204, false},
        {"OPTIONS", "HTTP/1.1", 1, false, "3", 204, true},
    };
    for (const row& case_ : rows) {
        // The trace spells out every fact of the row, so a failing case can be found among rows
        // that differ in one field.
        SCOPED_TRACE(std::string(case_.method) + " " + case_.version + " hosts " + std::to_string(case_.hosts) +
                     (case_.chunked ? " chunked" : "") + " length " + (case_.length ? case_.length : "-"));
        // Only the first five fields of request_facts are given; host and content_lengths keep
        // their defaults here, which the next test sets explicitly.
        request_ruling ruling =
            rule_on_request({case_.method, case_.version, case_.hosts, case_.chunked, case_.length}, MOST);
        EXPECT_EQ(ruling.status, case_.status);
        EXPECT_EQ(ruling.at_once, case_.at_once);
    }
}

// content_lengths counts Content-Length headers. Two of them are a 400 refused at once, even with
// a single length value of "0" in the facts.
TEST(request_rules, TakesOneLengthAndAHostThatIsAHostOnly)
{
    request_facts two_lengths = {"GET", "HTTP/1.1", 1, false, "0"};
    two_lengths.content_lengths = 2;
    EXPECT_EQ(rule_on_request(two_lengths, 65536).status, 400u);
    EXPECT_TRUE(rule_on_request(two_lengths, 65536).at_once);

    // host_is_valid accepts name characters, percent escapes, a bracketed IP literal, an empty
    // host and a port of digits that may be empty ("host:"). It refuses space, slash, "@", a
    // second colon, a non-digit port, an unclosed bracket or text after one, a tab and bytes above
    // 0x7f. rule_on_request gives 400 exactly where host_is_valid says no, and 0 otherwise, for
    // each of these hosts.
    const std::vector<std::pair<const char*, bool>> hosts = {
        {"example.org", true},
        {"example.org:8080", true},
        {"127.0.0.1:80", true},
        {"[::1]:8443", true},
        {"[v1.fe80::a+en1]", true},
        {"xn--bcher-kva.example", true},
        {"a%20b", true},
        {"", true},
        {"host:", true},
        {"a b/c@d", false},
        {"a b", false},
        {"a/b", false},
        {"user@host", false},
        {"host:80:80", false},
        {"host:8o", false},
        {"[::1", false},
        {"[::1]x", false},
        {"host\t", false},
        {"h\xc3\xa9te", false},
    };
    for (const auto& [host, valid] : hosts) {
        SCOPED_TRACE(host);
        EXPECT_EQ(host_is_valid(host), valid);
        request_facts facts = {"GET", "HTTP/1.1", 1, false, nullptr};
        facts.host = host;
        EXPECT_EQ(rule_on_request(facts, 65536).status, valid ? 0u : 400u);
    }
}

// decide_range against a 10000-byte document. A suffix "-100" gives first 10000-100 = 9900 and
// length 100, and a suffix longer than the document is clamped to start at 0. An end past the last
// byte is clamped: "9990-20000" gives length 10. The unit and "=" may be written in any case with
// spaces around them, and a trailing empty list element is ignored.
TEST(byte_ranges, DecidesWhatARangeHeaderAsksFor)
{
    const uint64_t size = 10000;
    struct row {
        const char* header;
        range_answer answer;
        uint64_t first;
        uint64_t length;
    };
    // Merging traced: "100-200,0-150" overlap into 0..200, length 201; "0-0,1-1,2-3" touch into
    // 0..3, length 4. A range wholly past the end is dropped before merging, so "0-9,20000-30000"
    // gives 0..9. When more than one part survives, the answer is the whole document.
    // unsatisfiable comes only when no range reaches inside the document, including a "-0" suffix
    // and the largest 64-bit start. Any malformed syntax or other unit makes the header ignored.
    const std::vector<row> rows = {
        {nullptr, range_answer::whole, 0, 0},
        {"bytes=0-0", range_answer::part, 0, 1},
        {"bytes=0-", range_answer::part, 0, size},
        {"bytes=9990-", range_answer::part, 9990, 10},
        {"bytes=9990-20000", range_answer::part, 9990, 10},
        {"bytes=-100", range_answer::part, 9900, 100},
        {"bytes=-20000", range_answer::part, 0, size},
        {"Bytes = 5-9", range_answer::part, 5, 5},
        {"bytes=5-9 , ", range_answer::part, 5, 5},
        // Several ranges: overlapping or touching ones are merged into one part ...
        {"bytes=0-,4000-", range_answer::part, 0, size},
        {"bytes=0-0,1-1,2-3", range_answer::part, 0, 4},
        {"bytes=100-200,0-150", range_answer::part, 0, 201},
        {"bytes=0-9,20000-30000", range_answer::part, 0, 10},
        // ... and separate parts give the whole document.
        {"bytes=0-0,2-3", range_answer::whole, 0, 0},
        {"bytes=0-1,-1", range_answer::whole, 0, 0},
        // Nothing inside the document.
        {"bytes=10000-", range_answer::unsatisfiable, 0, 0},
        {"bytes=20000-30000", range_answer::unsatisfiable, 0, 0},
        {"bytes=-0", range_answer::unsatisfiable, 0, 0},
        {"bytes=18446744073709551615-", range_answer::unsatisfiable, 0, 0},
        // Malformed or other units: ignored.
        {"bytes=", range_answer::whole, 0, 0},
        {"bytes=,", range_answer::whole, 0, 0},
        {"bytes=5-4", range_answer::whole, 0, 0},
        {"bytes=a-b", range_answer::whole, 0, 0},
        {"bytes=1-2-3", range_answer::whole, 0, 0},
        {"bytes=-", range_answer::whole, 0, 0},
        {"bytes 0-1", range_answer::whole, 0, 0},
        {"items=0-1", range_answer::whole, 0, 0},
        {"bytesx=0-1", range_answer::whole, 0, 0},
        {"bytes=0-1;x", range_answer::whole, 0, 0},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.header == nullptr ? "(none)" : case_.header);
        range_decision decision = decide_range(case_.header, size);
        EXPECT_EQ(decision.answer, case_.answer);
        // first and length are meaningful only for a part answer, so they are checked only there.
        if (case_.answer == range_answer::part) {
            EXPECT_EQ(decision.first, case_.first);
            EXPECT_EQ(decision.length, case_.length);
        }
    }
}

// One hundred copies of "0-99" are answered with the whole document, though they would merge into
// one part. Sixty copies are still parsed and merged into a single 100-byte part. So the ranges a
// header may list are bounded somewhere above 60 and at most 100, and a header over the bound is
// ignored rather than refused.
TEST(byte_ranges, BoundsTheWorkForManyRanges)
{
    std::string hundred = "bytes=";
    for (int i = 0; i < 100; ++i) {
        hundred += "0-99,";
    }
    EXPECT_EQ(decide_range(hundred.c_str(), 1000).answer, range_answer::whole);
    std::string sixty = "bytes=";
    for (int i = 0; i < 60; ++i) {
        sixty += "0-99,";
    }
    range_decision merged = decide_range(sixty.c_str(), 1000);
    EXPECT_EQ(merged.answer, range_answer::part);
    EXPECT_EQ(merged.length, 100u);
}

// With size 0 no byte exists, so even "0-0" and a suffix are unsatisfiable rather than whole.
TEST(byte_ranges, EmptyDocumentsHaveNoSatisfiableRange)
{
    EXPECT_EQ(decide_range("bytes=0-0", 0).answer, range_answer::unsatisfiable);
    EXPECT_EQ(decide_range("bytes=-5", 0).answer, range_answer::unsatisfiable);
}

TEST(validators, TheEntityTagIsTheDigestOfTheBytes)
{
    // SHA-256 of "abc".
    const unsigned char digest[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                      0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                      0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    // entity_tag writes the 32 digest bytes as 64 lowercase hex digits inside double quotes, a
    // strong tag with no "W/" prefix.
    EXPECT_EQ(entity_tag(digest), "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
}

// evaluate_preconditions takes the four conditional headers with the document's tag and
// modification time. If-Match is judged first, with strong comparison; If-Unmodified-Since counts
// only when If-Match is absent. A failure there is reported as failed even when later headers
// would give not_modified. If-None-Match comes next, with weak comparison, and when present it
// makes If-Modified-Since ignored. An unparseable date drops its condition.
TEST(validators, PreconditionsInTheOrderOfRfc9110)
{
    const std::string tag = "\"abc-1\"";
    const time_t modified = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    const char* const at = "Sun, 06 Nov 1994 08:49:37 GMT";
    const char* const before = "Sun, 06 Nov 1994 08:49:36 GMT";
    struct row {
        request_conditions conditions; // If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since
        precondition result;
    };
    const std::vector<row> rows = {
        {{nullptr, nullptr, nullptr, nullptr}, precondition::holds},
        // If-Match compares strongly.
        {{"\"abc-1\"", nullptr, nullptr, nullptr}, precondition::holds},
        {{"\"x\", \"abc-1\"", nullptr, nullptr, nullptr}, precondition::holds},
        {{"*", nullptr, nullptr, nullptr}, precondition::holds},
        {{"W/\"abc-1\"", nullptr, nullptr, nullptr}, precondition::failed},
        {{"\"abc-2\"", nullptr, nullptr, nullptr}, precondition::failed},
        {{"abc-1", nullptr, nullptr, nullptr}, precondition::failed},
        // If-Unmodified-Since, only without If-Match; a bad date is ignored.
        {{nullptr, at, nullptr, nullptr}, precondition::holds},
        {{nullptr, before, nullptr, nullptr}, precondition::failed},
        {{nullptr, "yesterday", nullptr, nullptr}, precondition::holds},
        {{"\"abc-1\"", before, nullptr, nullptr}, precondition::holds},
        // A failed precondition wins over a 304.
        {{"\"abc-2\"", nullptr, "\"abc-1\"", nullptr}, precondition::failed},
        {{nullptr, before, nullptr, at}, precondition::failed},
        // Then If-None-Match (weak), which decides alone over If-Modified-Since.
        {{"\"abc-1\"", nullptr, "W/\"abc-1\"", nullptr}, precondition::not_modified},
        {{nullptr, nullptr, "\"abc-2\"", at}, precondition::holds},
        {{nullptr, nullptr, nullptr, at}, precondition::not_modified},
        {{nullptr, nullptr, nullptr, before}, precondition::holds},
        {{nullptr, nullptr, nullptr, "never"}, precondition::holds},
    };
    for (const row& case_ : rows) {
        const request_conditions& c = case_.conditions;
        // The trace shows the four headers in order, with "-" for a header that is absent.
        SCOPED_TRACE(std::string(c.if_match ? c.if_match : "-") + " | " +
                     (c.if_unmodified_since ? c.if_unmodified_since : "-") + " | " +
                     (c.if_none_match ? c.if_none_match : "-") + " | " +
                     (c.if_modified_since ? c.if_modified_since : "-"));
        EXPECT_EQ(evaluate_preconditions(c, tag, modified), case_.result);
    }
}

// entity_tag_listed splits a comma list with optional whitespace and ignores a "W/" prefix, which
// makes the comparison weak. "*" matches any tag. An unterminated quote, an unquoted tag, bytes
// after the closing quote and an empty header all fail to match.
TEST(validators, IfNoneMatchComparesTagsWeakly)
{
    const std::string tag = "\"abc-1\"";
    struct row {
        const char* header;
        bool listed;
    };
    const std::vector<row> rows = {
        {"\"abc-1\"", true},
        {"W/\"abc-1\"", true},
        {"\"x\", \"abc-1\"", true},
        {" \"x\" ,W/\"abc-1\" ", true},
        {"*", true},
        {"\"abc-2\"", false},
        {"\"abc-1", false},
        {"abc-1", false},
        {"\"abc-1\"x", false},
        {"", false},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.header);
        EXPECT_EQ(entity_tag_listed(case_.header, tag), case_.listed);
    }
}

// if_range_holds needs a strong tag equal to the document's, or a date equal to the modification
// time to the second. A weak tag, a later date by one second or an unparseable text fails, so the
// whole document would be sent.
TEST(validators, IfRangeNeedsTheStrongTagOrTheExactDate)
{
    const std::string tag = "\"abc-1\"";
    const time_t modified = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_TRUE(if_range_holds("\"abc-1\"", tag, modified));
    EXPECT_FALSE(if_range_holds("W/\"abc-1\"", tag, modified));
    EXPECT_FALSE(if_range_holds("\"abc-2\"", tag, modified));
    EXPECT_TRUE(if_range_holds("Sun, 06 Nov 1994 08:49:37 GMT", tag, modified));
    EXPECT_FALSE(if_range_holds("Sun, 06 Nov 1994 08:49:38 GMT", tag, modified));
    EXPECT_FALSE(if_range_holds("yesterday", tag, modified));
}

TEST(validators, HttpDatesInEveryFormARecipientMustAccept)
{
    // http_date formats in the fixed "Day, DD Mon YYYY hh:mm:ss GMT" form; the epoch traces to the
    // 1970 row.
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    struct row {
        const char* text;
        bool parsed;
    };
    // parse_http_date accepts the fixed form, the older form with a full weekday and a two-digit
    // year, and the asctime form with a space-padded day. Surrounding whitespace is allowed. Each
    // accepted row reads to 784111777, so "94" is taken as 1994. A missing "GMT", an unknown
    // month, hour 25, a bare date, trailing text and an empty string are refused.
    for (const row& case_ : {row{"Sun, 06 Nov 1994 08:49:37 GMT", true}, row{"Sunday, 06-Nov-94 08:49:37 GMT", true},
                             row{"Sun Nov  6 08:49:37 1994", true}, row{" Sun, 06 Nov 1994 08:49:37 GMT ", true},
                             row{"Sun, 06 Nov 1994 08:49:37", false}, row{"Sun, 06 Foo 1994 08:49:37 GMT", false},
                             row{"Sun, 06 Nov 1994 25:49:37 GMT", false}, row{"06 Nov 1994", false},
                             row{"Sun, 06 Nov 1994 08:49:37 GMT junk", false}, row{"", false}}) {
        SCOPED_TRACE(case_.text);
        // seconds is checked only on success; nothing is assumed about it after a refusal.
        time_t seconds = 0;
        EXPECT_EQ(parse_http_date(case_.text, &seconds), case_.parsed);
        if (case_.parsed) {
            EXPECT_EQ(seconds, 784111777);
        }
    }
}

// A date that names no instant reads as no date, in every form, so the
// condition it stands in is ignored (RFC 9110 section 5.6.7; nginx does
// the same): a date far ahead must not make every copy current.
TEST(validators, ImpossibleDatesAreNoDates)
{
    struct row {
        const char* text;
        bool parsed;
    };
    // Calendar checks: Feb 29 needs a leap year under the Gregorian rule, Feb 30 and 31 and Apr 31
    // never exist, and day 0 is refused. The hour runs 0..23, minutes 0..59 and seconds 0..60, so
    // a leap second parses. The weekday is not compared with the date. The older and asctime forms
    // run the same checks.
    const std::vector<row> rows = {
        {"Sun, 31 Feb 2099 00:00:00 GMT", false},
        {"Sun, 30 Feb 2099 00:00:00 GMT", false},
        {"Sun, 29 Feb 2099 00:00:00 GMT", false},
        {"Sun, 29 Feb 2100 00:00:00 GMT", false}, // a century is no leap year...
        {"Tue, 29 Feb 2000 00:00:00 GMT", true},  // ...unless a fourth one
        {"Thu, 29 Feb 2096 00:00:00 GMT", true},
        {"Sun, 31 Apr 2001 00:00:00 GMT", false},
        {"Mon, 31 Dec 2001 23:59:59 GMT", true},
        {"Sat, 31 Dec 2016 23:59:60 GMT", true}, // a leap second
        {"Sun, 06 Nov 1994 24:00:00 GMT", false},
        {"Sun, 06 Nov 1994 08:60:00 GMT", false},
        {"Sun, 06 Nov 1994 08:49:61 GMT", false},
        {"Sun, 00 Nov 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 -1:49:37 GMT", false},
        {"Mon, 06 Nov 1994 08:49:37 GMT", true}, // the weekday is not checked
        {"Sunday, 31-Feb-99 00:00:00 GMT", false},
        {"Sun Feb 31 00:00:00 2099", false},
        {"Sun Feb 29 00:00:00 2099", false},
    };
    const std::string tag = "\"abc-1\"";
    const time_t modified = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.text);
        time_t seconds = 0;
        EXPECT_EQ(parse_http_date(case_.text, &seconds), case_.parsed);
        // Each refused date is tried in three places. As If-Modified-Since or as
        // If-Unmodified-Since it leaves the precondition holding, because that condition is
        // skipped. As If-Range it fails, so the full document goes out.
        if (!case_.parsed) {
            EXPECT_EQ(evaluate_preconditions({nullptr, nullptr, nullptr, case_.text}, tag, modified),
                      precondition::holds);
            EXPECT_EQ(evaluate_preconditions({nullptr, case_.text, nullptr, nullptr}, tag, modified),
                      precondition::holds);
            EXPECT_FALSE(if_range_holds(case_.text, tag, modified));
        }
    }
}

// Both bounds are inclusive: now equal to either date gives an empty warning. One second past
// not_after, or before not_before, gives a message with the date as UTC in "YYYY-MM-DD hh:mm:ss"
// form.
TEST(certificate_dates, WarnsOfACertificateOutsideItsDates)
{
    const time_t not_before = 1577836800; // 2020-01-01 00:00:00 UTC
    const time_t not_after = 1609459199;  // 2020-12-31 23:59:59 UTC
    struct row {
        time_t now;
        const char* warning;
    };
    const std::vector<row> rows = {
        {not_before, ""},
        {not_after, ""},
        {not_before + 86400, ""},
        {not_after + 1, "the certificate expired on 2020-12-31 23:59:59 UTC"},
        {not_after + 86400 * 365, "the certificate expired on 2020-12-31 23:59:59 UTC"},
        {not_before - 1, "the certificate is not valid before 2020-01-01 00:00:00 UTC"},
        {0, "the certificate is not valid before 2020-01-01 00:00:00 UTC"},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.now);
        EXPECT_EQ(certificate_date_warning(not_before, not_after, case_.now), case_.warning);
    }
}

// Fills a log_entry with a fixed client, a fixed time and HTTP/1.1, and formats it into a stack
// buffer of LOG_LINE_SIZE. format_log_line returns the count of bytes written, and the string is
// built from that count rather than from a terminator.
std::string request_log_line(const char* method, const char* target, unsigned status, uint64_t bytes,
                             const char* referer = "", const char* agent = "")
{
    log_entry entry;
    entry.client = "192.0.2.7";
    entry.time = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    entry.method = method;
    entry.target = target;
    entry.protocol = "HTTP/1.1";
    entry.status = status;
    entry.bytes = bytes;
    entry.referer = referer;
    entry.agent = agent;
    char line[LOG_LINE_SIZE];
    return std::string(line, format_log_line(line, entry));
}

// The combined log format, each field escaped so that one request stays one
// line and each quoted field ends at its own closing quote.
TEST(log_text, OneCombinedLinePerRequestWhateverItHeld)
{
    // The shared prefix is the client, two "-" identity fields, and the time in bracketed
    // day/month/year form at +0000.
    const std::string at = "192.0.2.7 - - [06/Nov/1994:08:49:37 +0000] ";
    EXPECT_EQ(request_log_line("GET", "/index.html", 200, 571, "https://example.org/", "curl/7.88.1"),
              at + "\"GET /index.html HTTP/1.1\" 200 571 \"https://example.org/\" \"curl/7.88.1\"\n");
    // A byte count of 0 is written as "-", and an empty referer and agent are written as "-"
    // inside their quotes.
    EXPECT_EQ(request_log_line("GET", "/missing", 404, 0), at + "\"GET /missing HTTP/1.1\" 404 - \"-\" \"-\"\n");
    // An empty method and target also show as "-", so the request field keeps its three words.
    EXPECT_EQ(request_log_line("", "", 431, 0), at + "\"- - HTTP/1.1\" 431 - \"-\" \"-\"\n");
    // Inside the quoted fields, tab, LF, double quote, backslash and bytes above 0x7e become "\x"
    // and two lowercase hex digits. A space is escaped in the target but kept in the referer and
    // agent, so the request field stays three space-separated words.
    EXPECT_EQ(request_log_line("G\tT", "/a b\"\n\x80", 404, 0, "a \"b\" \\", "Mozilla/5.0 (X11; Linux)\\"),
              at + "\"G\\x09T /a\\x20b\\x22\\x0a\\x80 HTTP/1.1\" 404 - \"a \\x22b\\x22 \\x5c\" "
                   "\"Mozilla/5.0 (X11; Linux)\\x5c\"\n");
    std::string long_target = "/" + std::string(300, 'a');
    // The target is cut to 200 bytes, "/" and 199 letters, and then "..." marks the cut.
    EXPECT_EQ(request_log_line("GET", long_target.c_str(), 404, 0),
              at + "\"GET /" + std::string(199, 'a') + "... HTTP/1.1\" 404 - \"-\" \"-\"\n");
    // Three hundred control bytes in four fields, each escaping to four characters, with the byte
    // count at UINT64_MAX. Only the final newline is checked: cutting keeps even this line within
    // LOG_LINE_SIZE.
    std::string worst(300, '\x01');
    EXPECT_EQ(request_log_line(worst.c_str(), worst.c_str(), 200, UINT64_MAX, worst.c_str(), worst.c_str()).back(),
              '\n');
    // display_escaped(text, n) shows at most n bytes of text and adds "..." only when something
    // was cut.
    EXPECT_EQ(display_escaped("abc", 3), "abc");
    EXPECT_EQ(display_escaped("abcd", 3), "abc...");
}

// Opens (+) and closes (-) in turn, and whether each close ends a burst.
TEST(connection_count, HoldsTheLimitAndTellsWhenABurstIsOver)
{
    // connection_room is false once the open count reaches limit, and one close frees room again.
    // With only two connections, that close does not end a burst.
    connection_count count;
    count.limit = 2;
    EXPECT_TRUE(connection_room(&count));
    connection_opened(&count);
    connection_opened(&count);
    EXPECT_FALSE(connection_room(&count));
    EXPECT_FALSE(connection_closed(&count));
    EXPECT_TRUE(connection_room(&count));

    struct row {
        unsigned opened;
        unsigned closed;
        std::vector<unsigned> bursts_after; // closes that end a burst, counted from 1
    };
    // Traced for 9000: the first burst ends after 4500 closes, when half remain open. The next
    // ends at close 6750, when 2250, half of 4500, remain, and then 7875 leaves 1125. Fewer than
    // BURST_CONNECTIONS never count as a burst. Closing BURST_CONNECTIONS-1 of twice that many
    // does not reach half.
    const std::vector<row> rows = {
        {BURST_CONNECTIONS - 1, BURST_CONNECTIONS - 1, {}}, // too few to be worth it
        {BURST_CONNECTIONS, BURST_CONNECTIONS, {BURST_CONNECTIONS}},
        {9000, 9000, {4500, 6750, 7875, 8438, 8719, 8975}}, // halving, while a step is worth it
        {2 * BURST_CONNECTIONS, BURST_CONNECTIONS - 1, {}}, // not down to half
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.opened);
        connection_count burst;
        // The limit of 10000 sits above every opened count in the rows, so refusals never
        // interfere with counting bursts.
        burst.limit = 10000;
        for (unsigned i = 0; i < case_.opened; ++i) {
            connection_opened(&burst);
        }
        std::vector<unsigned> ended;
        for (unsigned i = 1; i <= case_.closed; ++i) {
            if (connection_closed(&burst)) {
                ended.push_back(i);
            }
        }
        EXPECT_EQ(ended, case_.bursts_after);
    }
}

TEST(serve_options, ReadsTheCommandLine)
{
    struct row {
        std::vector<const char*> arguments;
        bool accepted;
        const char* problem;
    };
    // Each number is range-checked, and the message names the option and its range. "--" ends
    // option parsing, so "--odd-name" becomes FILE. Only one FILE is allowed. --cert and --key
    // come together. --dev replaces FILE in either order. --compress-cache takes a plain count
    // with no unit suffix. A --header value may hold a tab but no other control byte, and it may
    // not be empty after the colon.
    const std::vector<row> rows = {
        {{"a.bin"}, true, ""},
        {{"a.bin", "--port", "0", "--bind", "::1", "--timeout", "3", "--drain", "0", "--max-age", "60"}, true, ""},
        {{"--", "--odd-name"}, true, ""},
        {{"a.bin", "--cert", "c.pem", "--key", "k.pem"}, true, ""},
        {{"a.bin", "--fallback", "/index.html", "--dot-files", "--send-timeout", "5"}, true, ""},
        {{"a.bin", "--header", "X-Frame-Options: DENY", "--header", "X-Tab:\tx"}, true, ""},
        {{"a.bin", "--header", "X-Empty: "}, false, "--header X-Empty: needs a value"},
        {{"a.bin", "--fallback", "index.html"}, false, "--fallback needs a path starting with /"},
        {{"a.bin", "--send-timeout", "0"}, false, "--send-timeout needs a number from 1 to 86400"},
        {{"a.bin", "--header"}, false, "--header needs 'Name: value', not ''"},
        {{"a.bin", "--header", "X-A DENY"}, false, "--header needs 'Name: value', not 'X-A DENY'"},
        {{"a.bin", "--header", ": x"}, false, "--header needs 'Name: value', not ': x'"},
        {{"a.bin", "--header", "X A: x"}, false, "--header needs 'Name: value', not 'X A: x'"},
        {{"a.bin", "--header", "X-A: one\r\nSet-Cookie: two"}, false,
         "--header X-A: a value cannot hold CR, LF, NUL or other control bytes"},
        {{"a.bin", "--header", "X-A: one\ntwo"}, false,
         "--header X-A: a value cannot hold CR, LF, NUL or other control bytes"},
        {{"a.bin", "--header", "content-length: 5"}, false,
         "--header cannot set content-length: the server frames its answers itself"},
        {{"a.bin", "b.bin"}, false, "too many arguments (b.bin)"},
        {{"a.bin", "--port"}, false, "--port needs a number from 0 to 65535"},
        {{"a.bin", "--port", "65536"}, false, "--port needs a number from 0 to 65535"},
        {{"a.bin", "--port", "-1"}, false, "--port needs a number from 0 to 65535"},
        {{"a.bin", "--timeout", "0"}, false, "--timeout needs a number from 1 to 86400"},
        {{"a.bin", "--max-age", "x"}, false, "--max-age needs a number from 0 to 31536000"},
        {{"a.bin", "--max-connections", "0"}, false, "--max-connections needs a number from 1 to 1000000"},
        {{"a.bin", "--max-connections", "1000001"}, false, "--max-connections needs a number from 1 to 1000000"},
        {{"a.bin", "--compress-cache", "0"}, true, ""},
        {{"a.bin", "--compress-cache", "65537"}, false, "--compress-cache needs a number from 0 to 65536"},
        {{"a.bin", "--compress-cache", "64M"}, false, "--compress-cache needs a number from 0 to 65536"},
        {{"a.bin", "--bind"}, false, "--bind needs an address"},
        {{"a.bin", "--cert", "c.pem"}, false, "--cert and --key go together"},
        {{"a.bin", "--key", ""}, false, "--key needs a file"},
        {{"a.bin", "--verbose"}, false, "unknown option --verbose"},
        {{"a.bin", "--log"}, false, "--log needs a file"},
        {{"a.bin", "--user", ""}, false, "--user needs a user name"},
        {{"a.bin", "--reuse-port", "--log", "access.log", "--user", "www-data"}, true, ""},
        {{"--dev", "site", "--no-live-reload", "--fallback", "/index.html"}, true, ""},
        {{"--dev"}, false, "--dev needs a folder"},
        {{"--dev", ""}, false, "--dev needs a folder"},
        {{"a.bin", "--dev", "site"}, false, "--dev serves a folder in place of FILE; drop a.bin"},
        {{"--dev", "site", "a.bin"}, false, "--dev serves a folder in place of FILE; drop a.bin"},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(testing::PrintToString(case_.arguments));
        // argv[0] is prepended, so each row lists only the arguments after the program name.
        std::vector<const char*> argv = {"quillmar-serve"};
        argv.insert(argv.end(), case_.arguments.begin(), case_.arguments.end());
        serve_options options;
        std::string problem;
        EXPECT_EQ(parse_serve_options(static_cast<int>(argv.size()), argv.data(), &options, &problem), case_.accepted);
        // problem stays empty on success, so the empty expected text also checks that nothing is
        // reported.
        EXPECT_EQ(problem, case_.problem);
    }
    serve_options options;
    std::string problem;
    // Options may come before and after FILE. Fields not given take their defaults: drain 10, send
    // timeout 60, port 8080, 10000 connections, a 64 MiB compress cache, no log or fallback, dot
    // files off and live reload on.
    const char* argv[] = {"quillmar-serve", "--max-age", "60", "site.bin", "--timeout", "3"};
    ASSERT_TRUE(parse_serve_options(6, argv, &options, &problem));
    EXPECT_STREQ(options.file, "site.bin");
    EXPECT_EQ(options.max_age_seconds, 60);
    EXPECT_EQ(options.timeout_seconds, 3u);
    EXPECT_EQ(options.drain_seconds, 10u);
    EXPECT_EQ(options.send_timeout_seconds, 60u);
    EXPECT_EQ(options.port, 8080u);
    EXPECT_FALSE(options.reuse_port);
    EXPECT_EQ(options.log_file, nullptr);
    EXPECT_EQ(options.fallback, nullptr);
    EXPECT_FALSE(options.dot_files);
    EXPECT_EQ(options.max_connections, 10000u);
    EXPECT_EQ(options.compress_cache_mib, 64u);
    const char* limited[] = {"quillmar-serve", "--max-connections", "2", "--compress-cache", "3"};
    serve_options few;
    ASSERT_TRUE(parse_serve_options(5, limited, &few, &problem));
    EXPECT_EQ(few.max_connections, 2u);
    EXPECT_EQ(few.compress_cache_mib, 3u);

    // Headers keep their order and spelling; the value loses its leading space.
    const char* with_headers[] = {"quillmar-serve", "--header", "X-Frame-Options:  DENY", "--header",
                                  "Permissions-Policy: camera=()\t"};
    serve_options added;
    ASSERT_TRUE(parse_serve_options(5, with_headers, &added, &problem));
    using header = std::pair<std::string, std::string>;
    // The name and value are split at the first colon. Leading whitespace of the value is dropped
    // (two spaces before "DENY"), trailing whitespace is kept, and headers stay in command-line
    // order.
    EXPECT_EQ(added.headers, (std::vector<header>{{"X-Frame-Options", "DENY"}, {"Permissions-Policy", "camera=()\t"}}));

    // --dev sets dev_folder and leaves file null. --no-live-reload clears live_reload, which the
    // earlier parse leaves set.
    const char* dev[] = {"quillmar-serve", "--dev", "site", "--no-live-reload"};
    serve_options developing;
    ASSERT_TRUE(parse_serve_options(4, dev, &developing, &problem));
    EXPECT_STREQ(developing.dev_folder, "site");
    EXPECT_EQ(developing.file, nullptr);
    EXPECT_FALSE(developing.live_reload);
    EXPECT_TRUE(options.live_reload);
}

TEST(serve_options, TellsALoopbackAddress)
{
    // loopback_address takes "localhost", "::1" and any four-part dotted decimal address starting
    // with 127. Wildcard addresses, other networks, three or five parts, an empty part, trailing
    // text and a four-digit first part are refused.
    const std::vector<std::pair<const char*, bool>> rows = {
        {"127.0.0.1", true}, {"127.1.2.3", true},  {"::1", true},        {"localhost", true},
        {"0.0.0.0", false},  {"::", false},        {"10.0.0.1", false},  {"127.0.0", false},
        {"127.0.0.1.5", false}, {"127..0.1", false}, {"127.0.0.1x", false}, {"1270.0.0.1", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(loopback_address(row.first), row.second) << row.first;
    }
}

// A header the server sets itself would come out twice, or describe bytes
// it does not describe, so --header refuses it in any spelling; others,
// Cache-Control included, go through.
TEST(serve_options, RefusesTheHeadersTheServerSetsItself)
{
    struct row {
        const char* header;
        const char* problem; // empty: accepted
    };
    // Names are matched case-insensitively, and the message repeats the name as it was written.
    // The reason varies by group: framing, document description, ranges or date. Only exact names
    // are refused, so "X-ETag" and "Dates" go through, and Content-Language and Cache-Control are
    // not among the refused.
    const std::vector<row> rows = {
        {"Content-Length: 5", "--header cannot set Content-Length: the server frames its answers itself"},
        {"transfer-encoding: chunked", "--header cannot set transfer-encoding: the server frames its answers itself"},
        {"Content-Type: text/plain", "--header cannot set Content-Type: the server describes each document itself"},
        {"CONTENT-ENCODING: gzip", "--header cannot set CONTENT-ENCODING: the server describes each document itself"},
        {"Content-Location: /a", "--header cannot set Content-Location: the server describes each document itself"},
        {"etag: \"x\"", "--header cannot set etag: the server describes each document itself"},
        {"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT",
         "--header cannot set Last-Modified: the server describes each document itself"},
        {"Vary: Cookie", "--header cannot set Vary: the server describes each document itself"},
        {"Content-Range: bytes 0-1/2", "--header cannot set Content-Range: the server answers ranges itself"},
        {"Accept-Ranges: none", "--header cannot set Accept-Ranges: the server answers ranges itself"},
        {"Date: Sun, 06 Nov 1994 08:49:37 GMT", "--header cannot set Date: the server dates its answers itself"},
        {"Cache-Control: public, max-age=60", ""},
        {"Content-Security-Policy: default-src 'self'", ""},
        {"Content-Language: en", ""},
        {"X-ETag: x", ""},
        {"Dates: x", ""},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.header);
        std::pair<std::string, std::string> header;
        std::string problem;
        // Success is expected exactly when the expected problem text is empty.
        EXPECT_EQ(parse_header_option(case_.header, &header, &problem), *case_.problem == '\0');
        EXPECT_EQ(problem, case_.problem);
    }
}

// changed, asked, serving, same_file, old_unchanged, new_good: what the
// check found; then what the server does.
TEST(target_change, KeepsSwitchesOrWithdrawsAsTheFileChanged)
{
    struct row {
        const char* what;
        target_facts facts;
        serve_next next;
        bool cut_answers;
    };
    // Traced from the rows: new_archive whenever the new file is good and a change was seen or a
    // reload asked. old_archive when the new file is not good but the old archive is unchanged.
    // nothing when neither is usable. cut_answers is set only when the server was serving, the
    // file is the same one and its old contents changed, that is, rewritten in place. After 503s,
    // with nothing served, a good file switches without cutting.
    const std::vector<row> rows = {
        {"unchanged", {false, false, true, true, true, true}, serve_next::as_before, false},
        {"relinked", {true, false, true, true, true, true}, serve_next::new_archive, false},
        {"relink in progress", {true, false, true, true, true, false}, serve_next::old_archive, false},
        {"replaced by rename", {true, false, true, false, true, true}, serve_next::new_archive, false},
        {"replaced by junk", {true, false, true, false, true, false}, serve_next::old_archive, false},
        {"rewritten in place, good", {true, false, true, true, false, true}, serve_next::new_archive, true},
        {"rewritten in place, not yet good", {true, false, true, true, false, false}, serve_next::nothing, true},
        {"cut short", {true, false, true, true, false, false}, serve_next::nothing, true},
        {"good again after 503s", {true, false, false, false, false, true}, serve_next::new_archive, false},
        {"still no good archive", {true, false, false, false, false, false}, serve_next::nothing, false},
        {"reload asked, same file", {false, true, true, true, true, true}, serve_next::new_archive, false},
        {"reload asked, file gone", {false, true, true, false, true, false}, serve_next::old_archive, false},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.what);
        // decide_target_change depends only on the facts; the label serves the trace.
        target_decision decision = decide_target_change(case_.facts);
        EXPECT_EQ(decision.next, case_.next);
        EXPECT_EQ(decision.cut_answers, case_.cut_answers);
    }
}

TEST(target_change, TheSwitchLineCountsDocumentsInWords)
{
    struct row {
        size_t documents;
        bool cut_answers;
        const char* line;
    };
    // "document" is singular only for exactly 1, plural for 0 and above. The cut clause is
    // appended after a semicolon when answers were cut.
    const std::vector<row> rows = {
        {0, false, "site.bin: serving its last archive, 0 documents"},
        {1, false, "site.bin: serving its last archive, 1 document"},
        {2, false, "site.bin: serving its last archive, 2 documents"},
        {1, true, "site.bin: serving its last archive, 1 document; it changed in place, so answers in progress were cut"},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.line);
        EXPECT_EQ(switch_line("site.bin", case_.documents, case_.cut_answers), case_.line);
    }
}


TEST(target_change, TheCutLineCountsAnswersInWords)
{
    // cut_line switches both the noun and "it was"/"they were" on the count.
    EXPECT_EQ(cut_line("site.bin", 1),
              "site.bin: 1 answer in progress cut: the file it was sending from changed in place");
    EXPECT_EQ(cut_line("site.bin", 3),
              "site.bin: 3 answers in progress cut: the file they were sending from changed in place");
}

// A byte changed anywhere in a block, in any lane or in the tail, or a block
// of another length, gives another check.
TEST(block_checks, AnyChangedByteShows)
{
    // The fill i*7 + i/251 makes neighbouring bytes and repeating stretches differ, so a flipped
    // bit cannot cancel against a copy elsewhere in the block.
    std::vector<unsigned char> block(CHECKED_BLOCK);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<unsigned char>(i * 7 + i / 251);
    }
    uint64_t whole = block_check(block.data(), block.size());
    // Positions sit at the first and last bytes of 8- and 32-byte groups, in the middle and at the
    // end of the block, and the lowest bit is flipped at each.
    for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{31}, size_t{32}, size_t{5000}, CHECKED_BLOCK - 1}) {
        SCOPED_TRACE(at);
        // Each position starts from a fresh copy, so exactly one byte differs from the block whose
        // check is whole.
        std::vector<unsigned char> changed = block;
        changed[at] ^= 0x01;
        EXPECT_NE(block_check(changed.data(), changed.size()), whole);
    }
    std::vector<unsigned char> zeros(100, 0);
    // All-zero input of lengths differing by one byte still gives different checks, so the length
    // itself enters the check.
    EXPECT_NE(block_check(zeros.data(), 99), block_check(zeros.data(), 100));
    EXPECT_NE(block_check(zeros.data(), 32), block_check(zeros.data(), 33));
}

// Reads for an answer take whole blocks only; what does not start a block or
// fit its buffer goes through one block of scratch.
TEST(block_checks, PlansReadsOfWholeBlocks)
{
    // SIZE is six full blocks and a 1696-byte tail. start and length give the file read, and
    // direct says whether it goes straight into the caller's buffer. skip is what to drop from the
    // front of the scratch block, and give is what the caller receives. A direct read rounds the
    // buffer down to whole blocks: 2B+100 reads 2B.
    constexpr uint64_t B = CHECKED_BLOCK;
    constexpr uint64_t SIZE = 6 * B + 1696; // a short last block
    struct row {
        const char* what;
        uint64_t offset;
        size_t most;
        uint64_t start;
        size_t length;
        bool direct;
        size_t skip;
        size_t give;
    };
    // Within a block traced: offset B+3616 reads the block at B into scratch, skips 3616 and gives
    // B-3616, less than the 4B buffer. Within the last block: offset 6B+696 reads the 1696-byte
    // tail, skips 696 and gives 1696-696 = 1000. A buffer smaller than the block reads the whole
    // block and gives only what fits.
    const std::vector<row> rows = {
        {"blocks that fit", 0, 4 * B, 0, 4 * B, true, 0, 4 * B},
        {"a buffer between blocks", 0, 2 * B + 100, 0, 2 * B, true, 0, 2 * B},
        {"up to the short last block", 5 * B, 4 * B, 5 * B, B + 1696, true, 0, B + 1696},
        {"the short last block whole", 6 * B, 1696, 6 * B, 1696, true, 0, 1696},
        {"a buffer smaller than a block", B, 4096, B, B, false, 0, 4096},
        {"a buffer smaller than the last block", 6 * B, 1000, 6 * B, 1696, false, 0, 1000},
        {"within a block", B + 3616, 4 * B, B, B, false, 3616, B - 3616},
        {"within a block, a small buffer", B + 3616, 100, B, B, false, 3616, 100},
        {"within the last block", 6 * B + 696, 4 * B, 6 * B, 1696, false, 696, 1000},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.what);
        block_read plan = plan_block_read(case_.offset, case_.most, SIZE);
        EXPECT_EQ(plan.start, case_.start);
        EXPECT_EQ(plan.length, case_.length);
        EXPECT_EQ(plan.direct, case_.direct);
        // skip applies only to reads through scratch, so it is not checked for direct plans.
        if (!case_.direct) {
            EXPECT_EQ(plan.skip, case_.skip);
        }
        EXPECT_EQ(plan.give, case_.give);
    }
}

} // namespace

namespace {

// A record is one kind byte, 0x01 for content and 0x02 for a reason in these rows, then a 32-bit
// little-endian length, then the bytes. Traced: "ab" gives 0x01, then 0x02 0x00 0x00 0x00, then
// "ab". "Permission denied" is 17 bytes, written 0x11. A reason past HANDOVER_LONGEST_REASON is
// cut to that length. Content past HANDOVER_LARGEST_CONTENT makes handover_record return false.
TEST(certificate_handover, RecordsSpelledOutByteByByte)
{
    struct row {
        handover_kind kind;
        std::string bytes;
        bool sent;
        std::string record;
    };
    // long_reason is 44 bytes past the limit, so the cut is visible in the record.
    const std::string long_reason(HANDOVER_LONGEST_REASON + 44, 'r');
    const std::string largest(HANDOVER_LARGEST_CONTENT, 'c');
    const std::vector<row> rows = {
        // kind, length (little-endian), bytes
        {handover_kind::content, "ab", true, std::string("\x01\x02\x00\x00\x00" "ab", 7)},
        {handover_kind::content, "", true, std::string("\x01\x00\x00\x00\x00", 5)},
        {handover_kind::reason, "Permission denied", true, std::string("\x02\x11\x00\x00\x00", 5) + "Permission denied"},
        // A long reason is cut; a file past the limit is not sent at all.
        {handover_kind::reason, long_reason, true,
         std::string("\x02\x00\x01\x00\x00", 5) + long_reason.substr(0, HANDOVER_LONGEST_REASON)},
        {handover_kind::content, largest, true, std::string("\x01\x00\x00\x10\x00", 5) + largest},
        {handover_kind::content, largest + "c", false, ""},
    };
    for (const row& r : rows) {
        std::string record;
        EXPECT_EQ(r.sent, handover_record(r.kind, r.bytes, &record)) << r.bytes.size();
        // Records are compared only when sent, since nothing is asserted about the output when
        // handover_record refuses.
        if (r.sent) {
            EXPECT_EQ(r.record, record) << r.bytes.size();
        }
    }
}

// handover_read_header reads five bytes, a kind and a little-endian length, so 0x34 0x12 gives
// 0x1234. It takes only the two known kinds with a length within that kind's limit. One byte over,
// a set high byte or all 0xff is refused, and so are kinds 0 and 3.
TEST(certificate_handover, HeadersOnlyAsARecordHasThem)
{
    struct row {
        std::vector<unsigned char> header;
        bool taken;
        handover_kind kind;
        uint32_t length;
    };
    const std::vector<row> rows = {
        {{0x01, 0x34, 0x12, 0x00, 0x00}, true, handover_kind::content, 0x1234},
        {{0x01, 0x00, 0x00, 0x10, 0x00}, true, handover_kind::content, HANDOVER_LARGEST_CONTENT},
        {{0x01, 0x01, 0x00, 0x10, 0x00}, false, handover_kind::content, 0},
        {{0x01, 0x00, 0x00, 0x00, 0x01}, false, handover_kind::content, 0},
        {{0x01, 0xff, 0xff, 0xff, 0xff}, false, handover_kind::content, 0},
        {{0x02, 0x00, 0x01, 0x00, 0x00}, true, handover_kind::reason, HANDOVER_LONGEST_REASON},
        {{0x02, 0x01, 0x01, 0x00, 0x00}, false, handover_kind::reason, 0},
        // A zeroed buffer and unknown kinds are no record.
        {{0x00, 0x00, 0x00, 0x00, 0x00}, false, handover_kind::content, 0},
        {{0x03, 0x02, 0x00, 0x00, 0x00}, false, handover_kind::content, 0},
    };
    for (const row& r : rows) {
        handover_kind kind = handover_kind::content;
        uint32_t length = 0;
        bool taken = handover_read_header(r.header.data(), &kind, &length);
        EXPECT_EQ(r.taken, taken) << int(r.header[0]) << " " << int(r.header[1]);
        // kind and length are checked only when both expected and actual say the header was taken.
        if (r.taken && taken) {
            EXPECT_EQ(r.kind, kind);
            EXPECT_EQ(r.length, length);
        }
    }
}

// The server compresses a document itself only where nothing better is at
// hand: no twin, a type that shrinks, and enough bytes to be worth an entry.
TEST(compression_choice, CompressesCompressibleDocumentsWithoutTwinsFromOneKibibyte)
{
    struct row {
        const char* type;
        uint64_t size;
        bool has_twin;
        bool compressed;
    };
    // The size floor is inclusive at 1024. Parameters after ";" in the type do not stop
    // compression, and SVG counts as compressible. PNG, WOFF2 and octet-stream do not, and a twin
    // in the archive always wins.
    const std::vector<row> rows = {
        {"text/html", 1024, false, true},
        {"text/javascript; charset=utf-8", 200000, false, true},
        {"image/svg+xml", 5000, false, true},
        {"text/html", 1023, false, false},         // too small to pay
        {"text/html", 5000, true, false},          // a twin in the archive wins
        {"image/png", 5000, false, false},         // compressed already
        {"font/woff2", 5000, false, false},
        {"application/octet-stream", 5000, false, false},
    };
    for (const row& case_ : rows) {
        EXPECT_EQ(compressed_on_the_fly(case_.type, case_.size, case_.has_twin), case_.compressed)
            << case_.type << " " << case_.size;
    }
}

TEST(compression_choice, KeepsWhatSavesAsATwinMustAndFitsTheBudget)
{
    struct row {
        uint64_t raw;
        uint64_t compressed;
        uint64_t budget;
        bool kept;
    };
    // keep_compressed needs a saving of about a tenth: 1024 to 921 saves 103, 10.06%, and is kept;
    // 922 saves 102, 9.96%, and is not; 10000 to 9001 saves 999 and is not. The compressed size
    // plus COMPRESSED_ENTRY_OVERHEAD must also fit the budget: 1000 alone fails, 1000 plus the
    // overhead fits.
    const std::vector<row> rows = {
        {10000, 3000, 1 << 20, true},
        {10000, 9001, 1 << 20, false},  // saves under 10%
        {1024, 921, 1 << 20, true},     // saves 103 bytes: 10.06%
        {1024, 922, 1 << 20, false},    // saves 102 bytes: 9.96%
        {3000, 1000, 1000, false},      // over the whole budget with its record
        {3000, 1000, 1000 + COMPRESSED_ENTRY_OVERHEAD, true},
    };
    for (const row& case_ : rows) {
        EXPECT_EQ(keep_compressed(case_.raw, case_.compressed, case_.budget), case_.kept)
            << case_.raw << " " << case_.compressed << " " << case_.budget;
    }
}

// The least recently used entries leave first, and only as many as make
// room; one larger than the budget never comes in.
TEST(compression_choice, BudgetDropsTheLeastRecentlyUsedFirst)
{
    // A budget of 100 units; entries are named by an id and a size.
    lru_budget held(100);
    std::vector<size_t> dropped;
    ASSERT_TRUE(held.add(1, 40, &dropped));
    ASSERT_TRUE(held.add(2, 40, &dropped));
    // use marks entry 1 as most recently used, which leaves entry 2 the oldest.
    held.use(1);
    // 80 plus 30 makes 110, over 100, so only the oldest, entry 2 at 40, leaves and 70 is in use.
    // Dropped ids are appended to the vector.
    ASSERT_TRUE(held.add(3, 30, &dropped));
    EXPECT_EQ(dropped, std::vector<size_t>{2});
    EXPECT_EQ(held.used(), 70u);
    // An entry of 100 needs the whole budget, so 1 and then 3 leave, oldest first. dropped is not
    // cleared between calls, which is why it reads {2, 1, 3}.
    ASSERT_TRUE(held.add(4, 100, &dropped));
    EXPECT_EQ(dropped, (std::vector<size_t>{2, 1, 3}));
    EXPECT_TRUE(held.holds(4));
    // An entry larger than the whole budget is refused without evicting anything, so entry 4 stays
    // and 100 remains in use.
    EXPECT_FALSE(held.add(5, 101, &dropped));
    EXPECT_TRUE(held.holds(4));
    EXPECT_FALSE(held.holds(5));
    EXPECT_EQ(held.used(), 100u);
    // clear empties the budget: usage returns to 0 and no entry is held.
    held.clear();
    EXPECT_EQ(held.used(), 0u);
    EXPECT_FALSE(held.holds(4));
}

} // namespace
