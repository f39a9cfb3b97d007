#pragma once

// How a site's own rules files shape its answers: which answer a path gets
// when it names no document (the order of documents, _redirects, the
// fallback and the not-found answer), and which Cache-Control and _headers
// fields each answer carries, ranked against the operator's --header lines
// and --max-age. Pure decisions; the engine builds the answers.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "site_rules.h"

// A site's _headers and _redirects as read from its archive; empty when the
// archive holds neither.
struct site_rules {
    site_headers headers;
    site_redirects redirects;
};

// The form a request's path is matched against the rules in: the decoded and
// normalised path percent-encoded again one way, the bytes a URI path may
// hold as they are (letters, digits, "-._~", "!$&'()*+,;=:@" and "/"),
// every other byte as %XX. Every spelling of a path matches alike, and
// whatever a pattern captures may go into a Location header as it is.
std::string rules_path(const char* path);

// A redirect rule's Location as it may go out: a URI reference, so a byte a
// URI cannot hold (a rule's target may spell "/café" in UTF-8) as %XX; the
// rest, escapes included, as the rule and the request gave it.
std::string rule_location(std::string_view location);

// Whether a Cache-Control value holds the immutable directive.
bool has_immutable_directive(std::string_view cache_control);

// Whether an answer is the requested path's own document, or one standing in
// for it (the --fallback page, a rewrite, a not-found page, a redirect).
enum class answer_role { own_document, stand_in };

// The lines an answer carries besides those describing its bytes: the
// Cache-Control first (when there is one, spelled as its source spelled it),
// then the _headers fields for the path. The operator's other --header
// lines go out after them.
struct answer_headers {
    std::vector<site_header_field> fields;

    bool operator==(const answer_headers& other) const { return fields == other.fields; }
    bool operator!=(const answer_headers& other) const { return fields != other.fields; }
};

// The headers for an answer to path (in rules_path's form). Strongest first:
// the operator's --header lines, then the _headers blocks matching path, then
// server_cache_control (from --max-age; null for none). An answer that stands
// in for a missing document never goes out immutable: a client would keep it
// for good under a path that a later deploy fills, so its Cache-Control then
// becomes no-cache.
answer_headers decide_answer_headers(const site_headers& rules, std::string_view path,
                                     const char* server_cache_control,
                                     const std::vector<std::pair<std::string, std::string>>& operator_headers,
                                     answer_role role);

// What a request found, for the choice of its answer.
struct route_facts {
    bool document = false;             // the path names a document, or a folder's index
    bool folder_without_slash = false; // the path with "/" after it names a folder's index
    bool rule = false;                 // a _redirects rule matches the path
    int rule_status = 0;               // that rule's status
    bool rule_target = false;          // a 200 or 404 rule's target is a document of the site
    bool fallback = false;             // --fallback is set and the path looks like a route
};

enum class route {
    document,        // the document itself
    folder_redirect, // 301 to the path with "/"
    rule_redirect,   // the rule's redirect
    rule_rewrite,    // the rule's target, status 200
    rule_not_found,  // the rule's target, status 404
    fallback,        // the --fallback document
    not_found,       // the site's 404 answer
};

// A document shadows every rule; then the first matching _redirects rule
// (a 200 or 404 rule whose target is missing passes the request on); then
// --fallback; then not found.
route decide_route(const route_facts& facts);
