// A site's own _headers and _redirects, applied by the real server to a
// linked tree: headers by pattern and their ranking against --header and
// --max-age, each kind of rule, documents that shadow rules, the rules files
// never served, and rules files the server refuses.

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "served_site.h"

namespace {

const std::map<std::string, std::string>& site_files()
{
    static const std::map<std::string, std::string> files = {
        {"index.html", "<p>home</p>"},
        {"assets/app-1.js", "console.log(1);"},
        {"blog/index.html", "<p>blog</p>"},
        {"blog/post.html", "<p>post</p>"},
        {"errors/404.html", "<p>no such doc</p>"},
        {"_headers", "# hashed assets never change\n"
                     "/*\n"
                     "  X-Frame-Options: DENY\n"
                     "  X-Site: all\n"
                     "/assets/*\n"
                     "  Cache-Control: public, max-age=31536000, immutable\n"
                     "/blog/*\n"
                     "  X-Site: blog\n"},
        {"_redirects", "/old.html        /blog/post.html\n"
                       "/moved/:slug     /blog/:slug       302\n"
                       "/see             /blog/            303\n"
                       "/temp            /blog/?from=temp  307\n"
                       "/perm/*          https://example.org/:splat 308\n"
                       "/blog/post.html  /nowhere.html\n"
                       "/assets/*        /index.html       200\n"
                       "/app/*           /index.html       200\n"
                       "/docs/*          /errors/404.html  404\n"
                       "/lost/*          /nothere.html     200\n"
                       "/_headers        /blog/            301\n"},
    };
    return files;
}

void link_site(const temp_dir& dir, const std::string& target)
{
    std::vector<tree_entry> tree;
    for (const auto& file : site_files()) {
        tree.push_back({"site/" + file.first, file.second});
    }
    make_tree(dir.path(), tree);
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", target));
}

TEST(site_rules, AnswerAsTheTableSays)
{
    temp_dir dir;
    ASSERT_NO_FATAL_FAILURE(link_site(dir, dir / "site.bin"));
    const std::vector<std::vector<std::string>> option_sets = {
        {},
        {"--max-age", "600", "--header", "X-Frame-Options: SAMEORIGIN"},
        {"--header", "Cache-Control: public, max-age=60, immutable"},
        {"--fallback", "/index.html"},
    };
    std::vector<std::unique_ptr<child_process>> servers;
    std::vector<int> ports;
    for (const auto& options : option_sets) {
        int port = 0;
        servers.push_back(start_serving(dir / "site.bin", options, &port));
        ASSERT_GT(port, 0);
        ports.push_back(port);
    }
    const char* IMMUTABLE = "public, max-age=31536000, immutable";
    const char* OPERATOR = "public, max-age=60, immutable";
    struct row {
        size_t server; // into option_sets
        const char* target;
        int status;
        const char* file;          // whose bytes are the body; null: none
        const char* location;      // for redirects
        const char* cache_control; // "" for none
        const char* frame_options;
        const char* site_header;
    };
    const std::vector<row> rows = {
        // Headers by pattern, on documents, redirects and every 404.
        {0, "/", 200, "index.html", nullptr, "no-cache", "DENY", "all"},
        {0, "/assets/app-1.js", 200, "assets/app-1.js", nullptr, IMMUTABLE, "DENY", "all"},
        {0, "/blog/", 200, "blog/index.html", nullptr, "no-cache", "DENY", "all, blog"},
        {0, "/blog/index.html", 200, "blog/index.html", nullptr, "no-cache", "DENY", "all, blog"},
        // The document shadows the rule for its path.
        {0, "/blog/post.html", 200, "blog/post.html", nullptr, "no-cache", "DENY", "all, blog"},
        // Each redirect status, with the query carried over unless the target has one.
        {0, "/old.html?x=1", 301, nullptr, "/blog/post.html?x=1", "", "DENY", "all"},
        {0, "/moved/post.html", 302, nullptr, "/blog/post.html", "", "DENY", "all"},
        {0, "/see", 303, nullptr, "/blog/", "", "DENY", "all"},
        {0, "/temp?x=1", 307, nullptr, "/blog/?from=temp", "", "DENY", "all"},
        {0, "/perm/a/b.html?q", 308, nullptr, "https://example.org/a/b.html?q", "", "DENY", "all"},
        // A rewrite answers with its target under the path asked for; a
        // missing hashed asset answered so must never be kept for good.
        {0, "/app/deep/link", 200, "index.html", nullptr, "no-cache", "DENY", "all"},
        {0, "/assets/app-0.js", 200, "index.html", nullptr, "no-cache", "DENY", "all"},
        {0, "/docs/nothing", 404, "errors/404.html", nullptr, "no-cache", "DENY", "all"},
        // A rule whose target is missing passes the request on.
        {0, "/lost/x", 404, nullptr, nullptr, "", "DENY", "all"},
        {3, "/lost/x", 200, "index.html", nullptr, "no-cache", "DENY", "all"},
        // The rules files are neither answered nor matched as documents.
        {0, "/_headers", 301, nullptr, "/blog/", "", "DENY", "all"},
        {0, "/_redirects", 404, nullptr, nullptr, "", "DENY", "all"},
        {3, "/_redirects", 200, "index.html", nullptr, "no-cache", "DENY", "all"},
        // --max-age yields to a rule's Cache-Control, a rule to --header.
        {1, "/", 200, "index.html", nullptr, "max-age=600", "SAMEORIGIN", "all"},
        {1, "/assets/app-1.js", 200, "assets/app-1.js", nullptr, IMMUTABLE, "SAMEORIGIN", "all"},
        {1, "/app/x", 200, "index.html", nullptr, "no-cache", "SAMEORIGIN", "all"},
        {2, "/", 200, "index.html", nullptr, OPERATOR, "DENY", "all"},
        {2, "/assets/app-1.js", 200, "assets/app-1.js", nullptr, OPERATOR, "DENY", "all"},
        // Not even the operator makes a stand-in immutable.
        {2, "/app/x", 200, "index.html", nullptr, "no-cache", "DENY", "all"},
        {2, "/docs/x", 404, "errors/404.html", nullptr, "no-cache", "DENY", "all"},
        {2, "/lost/x", 404, nullptr, nullptr, "no-cache", "DENY", "all"},
    };
    const std::map<std::string, std::string>& files = site_files();
    for (const row& case_ : rows) {
        SCOPED_TRACE(std::to_string(case_.server) + " " + case_.target);
        httplib::Client connection("127.0.0.1", ports[case_.server]);
        connection.set_url_encode(false);
        httplib::Result answered = connection.Get(case_.target);
        ASSERT_TRUE(answered) << httplib::to_string(answered.error());
        EXPECT_EQ(answered->status, case_.status);
        EXPECT_EQ(answered->body, case_.file != nullptr ? files.at(case_.file) : "");
        EXPECT_EQ(answered->get_header_value("Location"), case_.location != nullptr ? case_.location : "");
        EXPECT_EQ(answered->get_header_value_count("Cache-Control"), *case_.cache_control != '\0' ? 1u : 0u);
        EXPECT_EQ(answered->get_header_value("Cache-Control"), case_.cache_control);
        EXPECT_EQ(answered->get_header_value_count("X-Frame-Options"), 1u);
        EXPECT_EQ(answered->get_header_value("X-Frame-Options"), case_.frame_options);
        EXPECT_EQ(answered->get_header_value("X-Site"), case_.site_header);
        if (case_.status != 200) {
            continue;
        }
        // Its 304 and its ranges carry the same headers as the 200.
        const std::vector<std::pair<httplib::Headers, int>> followers = {
            {{{"If-None-Match", answered->get_header_value("ETag")}}, 304},
            {{{"Range", "bytes=0-0"}}, 206},
        };
        for (const auto& follower : followers) {
            httplib::Result again = connection.Get(case_.target, follower.first);
            ASSERT_TRUE(again) << httplib::to_string(again.error());
            EXPECT_EQ(again->status, follower.second);
            for (const char* name : {"Cache-Control", "X-Frame-Options", "X-Site", "ETag"}) {
                EXPECT_EQ(again->get_header_value(name), answered->get_header_value(name))
                    << name << " in the " << follower.second;
            }
        }
    }

    // What a pattern captures goes into the Location in one spelling, escaped
    // where a URI cannot hold its bytes (httplib would decode it: raw here).
    raw_connection raw(ports[0]);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send_all("GET /perm/x/../caf%c3%a9%20%22?a\tb HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer = raw.read_header();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 308 Permanent Redirect");
    EXPECT_NE(answer.find("\r\nLocation: https://example.org/caf%C3%A9%20%22?a%09b\r\n"), std::string::npos) << answer;
}

// A rules file the server cannot take leaves the archive unusable: refused
// at start before listening, and kept out on a switch while the old site
// goes on.
TEST(site_rules, RefusesAnArchiveWithABadRulesFileAndKeepsTheOldOneOnASwitch)
{
    temp_dir dir;
    struct refusal {
        const char* file;
        std::string text;
        const char* reason;
    };
    const std::vector<refusal> refusals = {
        {"_redirects", "/a /b\n/c /d 299\n", "_redirects:2: status 299 is not a redirect, 200 or 404"},
        {"_headers", "/*\n  Content-Type: text/plain\n",
         "_headers:2: a rule cannot set Content-Type: the server describes each document itself"},
        {"_headers", std::string(70000, '#'), "_headers: the file is 70000 bytes, over the limit of 65536"},
    };
    for (size_t i = 0; i < refusals.size(); ++i) {
        SCOPED_TRACE(refusals[i].reason);
        const std::string folder = "bad" + std::to_string(i);
        make_tree(dir.path(), {{folder + "/index.html", "<p>bad</p>"}, {folder + "/" + refusals[i].file, refusals[i].text}});
        const std::string target = dir / (folder + ".bin");
        ASSERT_NO_FATAL_FAILURE(link_tree(dir / folder, target));
        run_result refused = run_program({serve_program(), target, "--port", "0"});
        EXPECT_EQ(refused.exit_status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "quillmar-serve: " + target + ": " + refusals[i].reason + "\n");
    }

    ASSERT_NO_FATAL_FAILURE(link_site(dir, dir / "site.bin"));
    // Nor is a rules file ever a page to fall back on.
    run_result no_fallback = run_program({serve_program(), dir / "site.bin", "--port", "0", "--fallback", "/_headers"});
    EXPECT_EQ(no_fallback.exit_status, 1);
    EXPECT_EQ(no_fallback.err, "quillmar-serve: --fallback /_headers: the archive holds no such document\n");

    int port = 0;
    auto server = start_serving(dir / "site.bin", {}, &port);
    ASSERT_GT(port, 0);
    ASSERT_EQ(std::rename((dir / "bad0.bin").c_str(), (dir / "site.bin").c_str()), 0);
    // Pending together, the lower-numbered SIGHUP is taken before the stop.
    server->send_signal(SIGHUP);
    httplib::Client connection("127.0.0.1", port);
    httplib::Result old = connection.Get("/old.html");
    ASSERT_TRUE(old) << httplib::to_string(old.error());
    EXPECT_EQ(old->status, 301);
    EXPECT_EQ(old->get_header_value("Location"), "/blog/post.html");
    server->send_signal(SIGTERM);
    run_result stopped = server->wait();
    EXPECT_EQ(stopped.exit_status, 0);
    const std::string target = dir / "site.bin";
    EXPECT_EQ(stopped.err, "quillmar-serve: " + target + ": still serving the archive it had: " + target +
                               ": _redirects:2: status 299 is not a redirect, 200 or 404\n");
}

} // namespace
