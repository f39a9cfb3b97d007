#pragma once

// A site's own rules files, _headers and _redirects, read from the site and
// matched against request paths. Pure code: no files, no I/O; the caller
// hands over the file's bytes and the path to match. docs/site-rules.md
// describes the syntax.
//
// Patterns are compared byte for byte with the path as the client sent it
// (still percent-encoded, without the query), so that what a pattern captures
// can go into a Location header as it is. A pattern is a path starting with
// '/'; in it, '*' matches any run of bytes ('/' included, the empty run too)
// and ":name" matches one whole non-empty path segment.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Bounds that keep a hostile site from making the server slow or large.
constexpr std::size_t SITE_RULES_MAX_FILE_BYTES = 64 * 1024;
constexpr std::size_t SITE_RULES_MAX_LINE_BYTES = 4096;
// _headers: header lines in all blocks together; _redirects: rule lines.
constexpr std::size_t SITE_RULES_MAX_RULES = 1000;
// '*' and ":name" parts in one pattern.
constexpr std::size_t SITE_RULES_MAX_WILDCARDS = 16;

struct site_pattern_part {
    enum kind_type { LITERAL, PLACEHOLDER, SPLAT } kind;
    std::string text; // the literal bytes, or the placeholder's name
};

struct site_pattern {
    std::string source; // as written
    std::vector<site_pattern_part> parts;
};

using site_header_field = std::pair<std::string, std::string>;

struct site_header_block {
    site_pattern pattern;
    std::size_t line;
    std::vector<site_header_field> fields;
};

struct site_headers {
    std::vector<site_header_block> blocks;
};

struct site_redirect {
    site_pattern from;
    std::string to;
    int status; // 301, 302, 303, 307, 308; 200 a rewrite; 404 a not-found page
    std::size_t line;
};

struct site_redirects {
    std::vector<site_redirect> rules;
};

// What the first matching _redirects rule decides for a request.
struct site_redirect_decision {
    int status;
    // The Location for a redirect (a site path or an absolute URL); the site
    // path whose document answers for 200 and 404.
    std::string target;
    // A redirect carries the request's query over to its Location unless the
    // rule's target has a query of its own.
    bool keep_query;
    std::size_t line; // the rule's line, for logs
};

// Read a file's text. On failure, false and error holds one line naming the
// file and line: "_redirects:3: status 299 is not a redirect, 200 or 404".
bool parse_site_headers(std::string_view text, site_headers* rules, std::string* error);
bool parse_site_redirects(std::string_view text, site_redirects* rules, std::string* error);

// The headers every matching block adds to an answer for path, in file order
// of first appearance. A name set by several blocks (compared without regard
// to case) gets their values joined with ", ", except Cache-Control, whose
// last value wins: directives from two blocks would contradict each other,
// and Set-Cookie, each of which stays a header of its own.
std::vector<site_header_field> match_site_headers(const site_headers& rules, std::string_view path);

// The first rule, in file order, whose pattern matches path; false when none.
bool match_site_redirect(const site_redirects& rules, std::string_view path, site_redirect_decision* decision);

// The Location a redirect sends: the decision's target, with the request's
// query (without its '?'; empty when it had none) after a '?' when the
// decision keeps it.
std::string site_redirect_location(const site_redirect_decision& decision, std::string_view query);

// Whether an archive path ("/_headers") names one of the rules files, which
// are read as rules and never answered as documents.
bool site_rules_file(std::string_view path);

// Checks the text of the rules file at path ("/_headers" or "/_redirects"),
// as the tools that do not apply the rules check them; false with the
// parser's error.
bool check_site_rules_file(std::string_view path, std::string_view text, std::string* error);

// The error for a rules file of size bytes, over SITE_RULES_MAX_FILE_BYTES,
// for a reader that does not read so much: "_headers: the file is 70000
// bytes, over the limit of 65536". path as for check_site_rules_file.
std::string site_rules_size_error(std::string_view path, std::size_t size);

// Whether pattern matches path; captures receives each placeholder's name and
// bytes and, for a '*', "splat" and the bytes of the last '*'. Time is at
// most proportional to the pattern's length times the path's, however many
// '*' the pattern holds.
bool match_site_pattern(const site_pattern& pattern, std::string_view path,
                        std::vector<std::pair<std::string, std::string_view>>* captures);
