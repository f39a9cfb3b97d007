// How a site's _headers and _redirects shape its answers: the order of
// documents, rules, the fallback and not-found; the ranking of headers; and
// the Cache-Control that never makes a stand-in answer immutable.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "site_rule_answers.h"

namespace {

using fields = std::vector<site_header_field>;

// rules_path gives each decoded path one encoded spelling. Bytes a URI path may hold pass as they
// are; space, '%', '?', '#', quotes, angle brackets, backslash and non-ASCII bytes become
// uppercase %XX, as in "/a b" to "/a%20b".
TEST(site_rule_answers, MatchesTheDecodedPathInOneSpelling)
{
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"/assets/app-1.js", "/assets/app-1.js"},
        {"/caf\xc3\xa9.html", "/caf%C3%A9.html"},
        {"/a b", "/a%20b"},
        {"/100%", "/100%25"},
        {"/a?b#c", "/a%3Fb%23c"},
        {"/a\"<>\\", "/a%22%3C%3E%5C"},
        // What a URI path holds as it is.
        {"/a:b@c+d,e;f=g!h$i&j'k(l)m*n~o", "/a:b@c+d,e;f=g!h$i&j'k(l)m*n~o"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(rules_path(row.first), row.second) << row.first;
    }
}

// Unlike rules_path, rule_location keeps existing escapes and the query and scheme delimiters, so
// "%20" stays and is not made "%2520". It encodes only bytes a URI cannot hold, such as non-ASCII
// bytes and 0x7f.
TEST(site_rule_answers, ALocationHoldsOnlyWhatAUriMay)
{
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"/blog/post.html?x=1&y=%20", "/blog/post.html?x=1&y=%20"},
        {"https://example.org:8443/a?b#c", "https://example.org:8443/a?b#c"},
        {"/caf\xc3\xa9", "/caf%C3%A9"},
        {"/a\x7f", "/a%7F"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(rule_location(row.first), row.second) << row.first;
    }
}

// A directive counts only as a whole comma-separated token, matched without regard to case and
// with spaces and tabs trimmed. It is not found as part of "immutable-ish", "x-immutable" or a
// max-age value.
TEST(site_rule_answers, FindsTheImmutableDirectiveOnly)
{
    const std::vector<std::pair<const char*, bool>> rows = {
        {"immutable", true},
        {"public, max-age=31536000, immutable", true},
        {"Immutable", true},
        {"max-age=60 ,\timmutable\t, public", true},
        {"", false},
        {"no-cache", false},
        {"immutable-ish, max-age=1", false},
        {"x-immutable", false},
        {"max-age=immutable", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(has_immutable_directive(row.first), row.second) << row.first;
    }
}

// The operator's --header beats _headers, whose Cache-Control beats
// --max-age's; an answer standing in for a missing document is never
// immutable, whichever source said so.
TEST(site_rule_answers, RanksHeadersAndKeepsStandInsRevalidating)
{
    site_headers rules;
    std::string error;
    ASSERT_TRUE(parse_site_headers("/*\n"
                                   "  X-Frame-Options: DENY\n"
                                   "  X-Site: all\n"
                                   "/assets/*\n"
                                   "  Cache-Control: public, max-age=31536000, immutable\n"
                                   "/blog/*\n"
                                   "  cache-control: max-age=60\n",
                                   &rules, &error))
        << error;
    const site_header_field immutable = {"Cache-Control", "public, max-age=31536000, immutable"};
    const std::vector<std::pair<std::string, std::string>> none;
    // The operator's names are given in lowercase, which shows that they replace rule lines by
    // name whatever the case.
    const std::vector<std::pair<std::string, std::string>> frames = {{"x-frame-options", "SAMEORIGIN"}};
    const std::vector<std::pair<std::string, std::string>> operator_immutable = {
        {"cache-control", "public, max-age=60, immutable"}};
    struct row {
        const char* path;
        // Null means no Cache-Control was prepared from --max-age.
        const char* server_cache_control;
        const std::vector<std::pair<std::string, std::string>>* operator_headers;
        answer_role role;
        fields expected;
    };
    const std::vector<row> rows = {
        // No rule for the path's Cache-Control: --max-age's, or none.
        {"/index.html", "max-age=600", &none, answer_role::own_document,
         {{"Cache-Control", "max-age=600"}, {"X-Frame-Options", "DENY"}, {"X-Site", "all"}}},
        {"/index.html", nullptr, &none, answer_role::stand_in, {{"X-Frame-Options", "DENY"}, {"X-Site", "all"}}},
        // The rule's Cache-Control replaces --max-age's, spelled as written.
        {"/assets/a.js", "max-age=600", &none, answer_role::own_document,
         {immutable, {"X-Frame-Options", "DENY"}, {"X-Site", "all"}}},
        {"/blog/post", "no-cache", &none, answer_role::own_document,
         {{"cache-control", "max-age=60"}, {"X-Frame-Options", "DENY"}, {"X-Site", "all"}}},
        // The operator's line of the same name replaces the rule's.
        {"/assets/a.js", "max-age=600", &frames, answer_role::own_document, {immutable, {"X-Site", "all"}}},
        {"/assets/a.js", "max-age=600", &operator_immutable, answer_role::own_document,
         {{"cache-control", "public, max-age=60, immutable"}, {"X-Frame-Options", "DENY"}, {"X-Site", "all"}}},
        // Standing in for a missing document: revalidated, whoever said immutable.
        {"/assets/old.js", "no-cache", &none, answer_role::stand_in,
         {{"Cache-Control", "no-cache"}, {"X-Frame-Options", "DENY"}, {"X-Site", "all"}}},
        {"/assets/old.js", nullptr, &none, answer_role::stand_in,
         {{"Cache-Control", "no-cache"}, {"X-Frame-Options", "DENY"}, {"X-Site", "all"}}},
        {"/app/route", "no-cache", &operator_immutable, answer_role::stand_in,
         {{"cache-control", "no-cache"}, {"X-Frame-Options", "DENY"}, {"X-Site", "all"}}},
        {"/blog/gone", "no-cache", &none, answer_role::stand_in,
         {{"cache-control", "max-age=60"}, {"X-Frame-Options", "DENY"}, {"X-Site", "all"}}},
    };
    for (const row& case_ : rows) {
        // Paths repeat across rows, so the trace names the role as well.
        SCOPED_TRACE(std::string(case_.path) + (case_.role == answer_role::stand_in ? " stand-in" : " own"));
        EXPECT_EQ(decide_answer_headers(rules, case_.path, case_.server_cache_control, *case_.operator_headers,
                                        case_.role)
                      .fields,
                  case_.expected);
    }
    // Without rules, what the server prepared before them.
    EXPECT_EQ(decide_answer_headers(site_headers(), "/x", "no-cache", none, answer_role::own_document).fields,
              (fields{{"Cache-Control", "no-cache"}}));
    EXPECT_EQ(decide_answer_headers(site_headers(), "/x", nullptr, none, answer_role::stand_in).fields, fields{});
}

// Precedence, row by row: an existing document wins, then a folder missing its slash. A rule with
// 301, 302 or 308 redirects whether or not its target exists. 200 and 404 rules act only when the
// target exists; otherwise the request goes on to the fallback or to not-found.
TEST(site_rule_answers, ADocumentShadowsEveryRuleAndAMissingTargetPassesOn)
{
    struct row {
        route_facts facts;
        route expected;
    };
    // Arguments are positional: document, folder without slash, rule, rule status, rule target
    // exists, fallback set.
    auto facts = [](bool document, bool folder, bool rule, int status, bool target, bool fallback) {
        route_facts made;
        made.document = document;
        made.folder_without_slash = folder;
        made.rule = rule;
        made.rule_status = status;
        made.rule_target = target;
        made.fallback = fallback;
        return made;
    };
    const std::vector<row> rows = {
        {facts(true, false, true, 301, false, true), route::document},
        {facts(false, true, true, 200, true, true), route::folder_redirect},
        {facts(false, false, true, 301, false, true), route::rule_redirect},
        {facts(false, false, true, 302, false, false), route::rule_redirect},
        {facts(false, false, true, 308, false, false), route::rule_redirect},
        {facts(false, false, true, 200, true, true), route::rule_rewrite},
        {facts(false, false, true, 404, true, true), route::rule_not_found},
        {facts(false, false, true, 200, false, true), route::fallback},
        {facts(false, false, true, 404, false, false), route::not_found},
        {facts(false, false, false, 0, false, true), route::fallback},
        {facts(false, false, false, 0, false, false), route::not_found},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        // Rows are reported by index, because the facts alone do not identify one.
        EXPECT_EQ(decide_route(rows[i].facts), rows[i].expected) << "row " << i;
    }
}

} // namespace
