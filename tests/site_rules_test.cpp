/*
 * Tests the parsers and matchers for the _headers and _redirects rule files. Rule text is parsed
 * into site_headers or site_redirects, then request paths are matched against the result.
 * Table-driven cases cover pattern syntax, how header blocks merge, first-match redirects with
 * captures, carrying the query into a Location, exact error messages naming file and line, and the
 * size limits. The small helpers keep each case to one line: parse text that must be valid, or
 * flatten matched header fields into one comparable string.
 */
#include "site_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parses text that must be valid. A failure is recorded as a non-fatal test failure carrying the
// parser's message, and whatever rules were filled in are still returned, so the calling test
// keeps running and reports its own mismatches too.
site_headers headers_of(const std::string& text)
{
    site_headers rules;
    std::string error;
    EXPECT_TRUE(parse_site_headers(text, &rules, &error)) << error;
    return rules;
}

// The _redirects counterpart of headers_of, with the same non-fatal handling of a parse failure.
site_redirects redirects_of(const std::string& text)
{
    site_redirects rules;
    std::string error;
    EXPECT_TRUE(parse_site_redirects(text, &rules, &error)) << error;
    return rules;
}

// Renders each field as "name: value" on its own line, so order, name spelling and merged values
// compare as one string; an empty list gives "".
std::string headers_text(const std::vector<site_header_field>& fields)
{
    std::string text;
    for (const auto& field : fields) {
        text += field.first + ": " + field.second + "\n";
    }
    return text;
}

site_pattern pattern_of(const std::string& text)
{
    // A one-block _headers file is the way in for a pattern with several '*'.
    site_headers rules = headers_of(text + "\n  X-Test: 1\n");
    // When the text did not parse (already reported by headers_of), a default pattern comes back
    // instead of indexing an empty vector.
    return rules.blocks.empty() ? site_pattern() : rules.blocks[0].pattern;
}

TEST(site_rules, MatchSplatsAndPlaceholders)
{
    struct row {
        const char* pattern;
        const char* path;
        bool matches;
    };
    const row rows[] = {
        {"/about.html", "/about.html", true},
        {"/about.html", "/about.htm", false},
        {"/about.html", "/about.html/", false},
        {"/*", "/", true},
        {"/*", "/a/b/c.js", true},
        {"/assets/*", "/assets/", true},
        {"/assets/*", "/assets/x/y.js", true},
        {"/assets/*", "/assets", false},
        {"/assets/*", "/assetsx/y.js", false},
        {"/*.js", "/deep/down/app.js", true},
        {"/*.js", "/app.json", false},
        {"/*/index.html", "/a/b/index.html", true},
        {"/blog/:year/:slug", "/blog/2024/hello", true},
        {"/blog/:year/:slug", "/blog/2024/hello/more", false},
        {"/blog/:year/:slug", "/blog//hello", false},
        {"/blog/:year", "/blog/", false},
        {"/:lang/*", "/en/docs/a.html", true},
        {"/*/:file", "/a/b/c", true},
        {"/*/:file", "/c", false},
        {"/*a*b*c", "/xaybzc", true},
        {"/*a*b*c", "/xaybzcd", false},
        {"/a:b", "/a:b", true},
    };
    for (const row& r : rows) {
        site_pattern pattern = pattern_of(r.pattern);
        // These rows check only whether a path matches, so nullptr is passed as the third
        // argument.
        EXPECT_EQ(match_site_pattern(pattern, r.path, nullptr), r.matches) << r.pattern << " on " << r.path;
    }
}

TEST(site_rules, ManyStarsOnALongPathStayQuick)
{
    // A naive backtracking matcher takes exponential time here; this one is
    // bounded by pattern length times path length.
    std::string pattern = "/";
    for (int i = 0; i < 15; ++i) {
        pattern += "*a";
    }
    pattern += "b";
    std::string path = "/" + std::string(4000, 'a');
    // A path of 4000 'a' has no final 'b', so it must fail. Appending "b" makes it match, since
    // each "*a" can take one 'a' and the stars absorb the rest.
    EXPECT_FALSE(match_site_pattern(pattern_of(pattern), path, nullptr));
    EXPECT_TRUE(match_site_pattern(pattern_of(pattern), path + "b", nullptr));
}

TEST(site_rules, EveryMatchingBlockAppliesInFileOrder)
{
    // The parse ignores the comment and blank lines. It accepts CRLF endings, tab or space indents
    // and a lower-case name, and it trims spaces around values, as the expected outputs show.
    site_headers rules = headers_of("# the site's headers\n"
                                    "/*\n"
                                    "  Cache-Control: no-cache\n"
                                    "  X-Frame-Options: DENY\n"
                                    "  Link: </a.css>; rel=preload\n"
                                    "\n"
                                    "/assets/*\r\n"
                                    "\tCache-Control: public, max-age=31536000, immutable\r\n"
                                    "    link:   </b.css>; rel=preload  \r\n"
                                    "/blog/:slug\n"
                                    "  X-Robots-Tag: noindex\n");
    EXPECT_EQ(headers_text(match_site_headers(rules, "/index.html")),
              "Cache-Control: no-cache\nX-Frame-Options: DENY\nLink: </a.css>; rel=preload\n");
    // With both blocks matching, the later Cache-Control replaces the earlier value in the earlier
    // position. The "link" line is joined onto the earlier Link value with ", ", keeping the first
    // spelling of the name.
    EXPECT_EQ(headers_text(match_site_headers(rules, "/assets/app.1234.js")),
              "Cache-Control: public, max-age=31536000, immutable\nX-Frame-Options: DENY\n"
              "Link: </a.css>; rel=preload, </b.css>; rel=preload\n");
    EXPECT_EQ(headers_text(match_site_headers(rules, "/blog/first")),
              "Cache-Control: no-cache\nX-Frame-Options: DENY\nLink: </a.css>; rel=preload\nX-Robots-Tag: noindex\n");
    // Set-Cookie is never joined: each line stays its own field, in file order and with its own
    // spelling.
    EXPECT_EQ(headers_text(match_site_headers(headers_of("/*\n  Set-Cookie: a=1; Path=/\n"
                                                         "/app/*\n  set-cookie: b=2\n  Set-Cookie: c=3\n"),
                                              "/app/x")),
              "Set-Cookie: a=1; Path=/\nset-cookie: b=2\nSet-Cookie: c=3\n");
    EXPECT_EQ(headers_text(match_site_headers(headers_of("/a\n  X: 1\n"), "/b")), "");
    EXPECT_TRUE(headers_of("").blocks.empty());
    EXPECT_TRUE(headers_of("# nothing yet\n\n").blocks.empty());
}

TEST(site_rules, FirstMatchingRuleDecides)
{
    site_redirects rules = redirects_of("# moved pages\n"
                                        "/old.html /new.html\n"
                                        "/temp /elsewhere 302\n"
                                        "/blog/:year/:slug /posts/:slug?y=:year 308\n"
                                        "/docs/* https://docs.example.org/:splat 301\n"
                                        "/app/* /index.html 200\n"
                                        "/app/* /never.html 200\n"
                                        "/* /404.html 404\n");
    struct row {
        const char* path;
        int status;
        const char* target;
        bool keep_query;
        std::size_t line;
    };
    // Rows without a status come back as 301. ":splat" takes what '*' matched, which is empty for
    // "/docs/". keep_query is false for the 308 rule, whose target has its own query, and for the
    // 404 rule.
    const row rows[] = {
        {"/old.html", 301, "/new.html", true, 2},
        {"/temp", 302, "/elsewhere", true, 3},
        {"/blog/2024/hello", 308, "/posts/hello?y=2024", false, 4},
        {"/docs/guide/intro.html", 301, "https://docs.example.org/guide/intro.html", true, 5},
        {"/docs/", 301, "https://docs.example.org/", true, 5},
        {"/app/settings/profile", 200, "/index.html", true, 6},
        {"/missing", 404, "/404.html", false, 8},
    };
    for (const row& r : rows) {
        site_redirect_decision decision{};
        ASSERT_TRUE(match_site_redirect(rules, r.path, &decision)) << r.path;
        EXPECT_EQ(decision.status, r.status) << r.path;
        EXPECT_EQ(decision.target, r.target) << r.path;
        EXPECT_EQ(decision.keep_query, r.keep_query) << r.path;
        EXPECT_EQ(decision.line, r.line) << r.path;
    }
    site_redirect_decision decision{};
    // When no rule matches, the call returns false.
    EXPECT_FALSE(match_site_redirect(redirects_of("/a /b\n"), "/c", &decision));
}

// An incoming query is appended after '?' only when it is non-empty and the target has no query of
// its own. "/d?from=c" therefore drops "x=1".
TEST(site_rules, RedirectLocationCarriesTheQueryUnlessTheTargetHasOne)
{
    site_redirects rules = redirects_of("/a /b\n/c /d?from=c 302\n");
    site_redirect_decision decision{};
    ASSERT_TRUE(match_site_redirect(rules, "/a", &decision));
    EXPECT_EQ(site_redirect_location(decision, "x=1&y=2"), "/b?x=1&y=2");
    EXPECT_EQ(site_redirect_location(decision, ""), "/b");
    ASSERT_TRUE(match_site_redirect(rules, "/c", &decision));
    EXPECT_EQ(site_redirect_location(decision, "x=1"), "/d?from=c");
}

// Each row must fail with exactly this message: file name, line, then the fault. An empty header
// block is blamed on its pattern's line, even when a blank line or a later pattern reveals it. A
// status must be 3xx, 200 or 404 and written only in digits, so "301!" and "3010" fail. Redirect
// patterns allow one '*', while _headers patterns allow several.
TEST(site_rules, NameTheFileLineAndFault)
{
    struct row {
        bool redirects;
        std::string text;
        const char* error;
    };
    const row rows[] = {
        {false, "  X-A: 1\n", "_headers:1: a header line comes before any path pattern"},
        {false, "/a\n  X-A: 1\nassets/*\n  X-B: 2\n",
         "_headers:3: the pattern assets/* must be a path starting with /"},
        {false, "/a\n  X A: 1\n", "_headers:2: expected 'Name: value', not 'X A: 1'"},
        {false, "/a\n  X-A 1\n", "_headers:2: expected 'Name: value', not 'X-A 1'"},
        {false, "/a\n  : 1\n", "_headers:2: expected 'Name: value', not ': 1'"},
        {false, "/a\n  X-A:  \n", "_headers:2: X-A needs a value"},
        {false, "/a\n  content-length: 5\n",
         "_headers:2: a rule cannot set content-length: the server frames its answers itself"},
        {false, "/a\n  ETag: \"x\"\n", "_headers:2: a rule cannot set ETag: the server describes each document itself"},
        {false, "/a\n  X-A: 1\x01\n", "_headers:2: the line holds a control byte"},
        {false, "/a\n\n/b\n  X-A: 1\n", "_headers:1: the pattern /a has no header lines under it"},
        {false, "/a\n  X-A: 1\n/b\n", "_headers:3: the pattern /b has no header lines under it"},
        {false, "/a b\n  X-A: 1\n", "_headers:1: the pattern /a b holds a space"},
        {false, "/a?x=1\n  X-A: 1\n", "_headers:1: the pattern /a?x=1 holds a query; patterns match the path only"},
        {true, "/a\n", "_redirects:1: expected 'from to [status]', found 1 field"},
        {true, "\n/a /b 301 Country=nl\n", "_redirects:2: expected 'from to [status]', found 4 fields"},
        {true, "/a /b 299\n", "_redirects:1: status 299 is not a redirect, 200 or 404"},
        {true, "/a /b 301!\n", "_redirects:1: status 301! is not a redirect, 200 or 404"},
        {true, "/a /b 3010\n", "_redirects:1: status 3010 is not a redirect, 200 or 404"},
        {true, "a /b\n", "_redirects:1: the pattern a must be a path starting with /"},
        {true, "https://x.org/a /b\n", "_redirects:1: the pattern https://x.org/a must be a path starting with /"},
        {true, "/*/* /b\n", "_redirects:1: the pattern /*/* holds more than one *"},
        {true, "/a/:id/:id /b\n", "_redirects:1: the pattern /a/:id/:id names :id twice"},
        {true, "/a/:splat /b\n", "_redirects:1: in /a/:splat, :splat names what * matches and cannot be a placeholder"},
        {true, "/a/:id.html /b\n",
         "_redirects:1: in /a/:id.html, a placeholder is a whole segment named with letters, digits and _ (as in "
         "/blog/:slug)"},
        {true, "/a/: /b\n",
         "_redirects:1: in /a/:, a placeholder is a whole segment named with letters, digits and _ (as in "
         "/blog/:slug)"},
        {true, "/a ftp://x.org/\n",
         "_redirects:1: the target ftp://x.org/ must be a site path starting with / or an http:// or https:// address"},
        {true, "/app/* https://x.org/ 200\n",
         "_redirects:1: the target of a 200 rule must be a site path starting with /, not https://x.org/"},
        {true, "/* 404.html 404\n",
         "_redirects:1: the target of a 404 rule must be a site path starting with /, not 404.html"},
        {true, "/a/:id /b/:name\n", "_redirects:1: the target names :name, which /a/:id does not capture"},
        {true, "/a /b/:splat\n", "_redirects:1: the target names :splat, which /a does not capture"},
    };
    for (const row& r : rows) {
        std::string error;
        if (r.redirects) {
            site_redirects rules;
            EXPECT_FALSE(parse_site_redirects(r.text, &rules, &error)) << r.text;
        } else {
            site_headers rules;
            EXPECT_FALSE(parse_site_headers(r.text, &rules, &error)) << r.text;
        }
        // Each row checks the whole message, so any change in wording must also be made here.
        EXPECT_EQ(error, r.error);
    }
}

// The expected messages fix SITE_RULES_MAX_RULES at 1000, SITE_RULES_MAX_FILE_BYTES at 65536,
// SITE_RULES_MAX_LINE_BYTES at 4096 and SITE_RULES_MAX_WILDCARDS at 16.
TEST(site_rules, LimitsBoundFilesLinesAndRules)
{
    std::string error;
    site_redirects redirects;
    site_headers headers;

    std::string rules;
    for (std::size_t i = 0; i < SITE_RULES_MAX_RULES; ++i) {
        rules += "/" + std::to_string(i) + " /b\n";
    }
    EXPECT_TRUE(parse_site_redirects(rules, &redirects, &error)) << error;
    // Exactly 1000 rules parse, and the 1001st is reported at its own line.
    EXPECT_FALSE(parse_site_redirects(rules + "/c /d\n", &redirects, &error));
    EXPECT_EQ(error, "_redirects:1001: more than 1000 rules");

    std::string fields = "/*\n";
    for (std::size_t i = 0; i <= SITE_RULES_MAX_RULES; ++i) {
        fields += "  X-" + std::to_string(i) + ": 1\n";
    }
    EXPECT_FALSE(parse_site_headers(fields, &headers, &error));
    EXPECT_EQ(error, "_headers:1002: more than 1000 header lines");

    std::string big(SITE_RULES_MAX_FILE_BYTES + 1, '#');
    // An oversized file is refused as a whole, so the message has no line number.
    EXPECT_FALSE(parse_site_redirects(big, &redirects, &error));
    EXPECT_EQ(error, "_redirects: the file is 65537 bytes, over the limit of 65536");

    std::string long_line = "/a /" + std::string(SITE_RULES_MAX_LINE_BYTES, 'b') + "\n";
    EXPECT_FALSE(parse_site_redirects("# first\n" + long_line, &redirects, &error));
    EXPECT_EQ(error, "_redirects:2: the line is longer than 4096 bytes");

    std::string wild = "/";
    // The loop runs 17 times, giving 17 "*x" pairs, one over the limit of 16.
    for (std::size_t i = 0; i <= SITE_RULES_MAX_WILDCARDS; ++i) {
        wild += "*x";
    }
    EXPECT_FALSE(parse_site_headers(wild + "\n  X-A: 1\n", &headers, &error));
    EXPECT_EQ(error, "_headers:1: the pattern " + wild + " holds more than 16 * and :placeholders");
}

} // namespace
