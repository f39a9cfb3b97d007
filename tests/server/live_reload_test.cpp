// Live reload's pieces: where the script goes in a page, how the event
// stream is framed, which event a set of changes sends, and the script
// itself, run under node where the machine has it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "live_reload.h"

namespace {

TEST(live_reload, FindsWhereTheScriptGoes)
{
    // '@' marks where the script goes; the document is the row without it.
    const std::vector<std::string> rows = {
        "<!DOCTYPE html><html><head><title>t</title>@</head><body>x</body></html>",
        "\xEF\xBB\xBF<!doctype html><HTML><HEAD><TITLE>t</TITLE>@</HEAD><BODY>x</BODY></HTML>",
        "<head><meta charset=utf-8>@</Head ><body>",
        // No </head>: after the head's open tag, else the html's, else
        // before </body>, else at the end.
        "<html lang=en><HEAD data-x=1>@<title>t</title><body>x</body>",
        "<html lang=\"a>b\">@<body>x</body></html>",
        "<p>x</p>@</BODY></html>",
        "just text@",
        "@",
        "\xEF\xBB\xBF@",
        "<body><header>h</header>@</body>",
        // What only looks like a tag is skipped as a browser skips it.
        "<html><head><!-- </head> -->@</head>",
        "<!-- <head> --><html>@<body>",
        "<!--><head>@</head>",
        "<!---><head>@</head>",
        "<head><script>var s = \"</head>\";</script>@</head>",
        "<head><script>a = '</scripts></head>';</SCRIPT >@</head>",
        "<head><style>/* </head> */</style>@</head>",
        "<head><title></head></title>@</head>",
        "<html>@<body><textarea></head></textarea></body>",
        "<head><meta content=\"</head>\" name='x>y'>@</head>",
        "<head><p>1 <2 @</head>",
        // A document that ends in an unfinished part gets the script before it.
        "<p>x</p>@<!-- never closed </head>",
        "<p>x</p>@<script>if (a </head>",
        "text@<a href=\"x>",
        "text@</",
        "<html><head>@<!-- never closed",
    };
    for (const std::string& row : rows) {
        const size_t at = row.find('@');
        const std::string html = row.substr(0, at) + row.substr(at + 1);
        EXPECT_EQ(live_reload_offset(html), at) << row;
    }
}

TEST(live_reload, WritesTheScriptAsOneElement)
{
    const std::string page = with_live_reload("<html><head></head></html>", "a1.2");
    EXPECT_EQ(page, "<html><head>" + live_reload_element("a1.2") + "</head></html>");
    EXPECT_EQ(live_reload_element(""), std::string("<script>") + LIVE_RELOAD_SCRIPT + "</script>");
    EXPECT_EQ(live_reload_element(live_reload_state("a\"&b", 7)),
              std::string("<script data-quillmar-state=\"a&quot;&amp;b.7\">") + LIVE_RELOAD_SCRIPT + "</script>");
    // Nothing in the script may end its element or start a comment in it.
    EXPECT_EQ(std::string(LIVE_RELOAD_SCRIPT).find('<'), std::string::npos);
    // It listens where the server answers, for the events the server sends.
    for (const char* name : {LIVE_RELOAD_PATH, LIVE_RELOAD_HELLO, LIVE_RELOAD_RELOAD, LIVE_RELOAD_CSS,
                             LIVE_RELOAD_REPORT, LIVE_RELOAD_QUERY, LIVE_RELOAD_STATE_ATTRIBUTE}) {
        EXPECT_NE(std::string(LIVE_RELOAD_SCRIPT).find("'" + std::string(name) + "'"), std::string::npos) << name;
    }
}

TEST(live_reload, FramesEvents)
{
    struct row {
        std::string name, data, id, framed;
    };
    const char id_with_nul[] = "1\r\nretry: 0\0"
                               "2";
    const std::vector<row> rows = {
        {"reload", "", "", "event: reload\ndata: \n\n"},
        {"hello", "4f2a", "", "event: hello\ndata: 4f2a\n\n"},
        {"", "x", "7", "id: 7\ndata: x\n\n"},
        // Every line of data on a line of its own, whatever ends it; a
        // leading space survives the one the field's colon takes.
        {"report", "a\nb\r\nc\rd", "", "event: report\ndata: a\ndata: b\ndata: c\ndata: d\n\n"},
        {"report", " x\n", "", "event: report\ndata:  x\ndata: \n\n"},
        {"report", "\r\n\n", "", "event: report\ndata: \ndata: \ndata: \n\n"},
        // A name or id cannot start fields of its own.
        {"css\ndata: evil", "x", std::string(id_with_nul, sizeof id_with_nul - 1),
         "event: cssdata: evil\nid: 1retry: 02\ndata: x\n\n"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(format_event(r.name, r.data, r.id), r.framed) << r.name << " " << r.data;
    }
    EXPECT_EQ(format_retry(1500), "retry: 1500\n\n");
}

TEST(live_reload, ReloadsUnlessOnlyStylesheetsChanged)
{
    struct row {
        std::vector<std::string> paths;
        live_change change;
    };
    const std::vector<row> rows = {
        {{}, live_change::none},
        {{"/css/site.css"}, live_change::stylesheets},
        {{"/css/site.css", "/print.css", "/.css"}, live_change::stylesheets},
        {{"/css/site.css", "/index.html"}, live_change::page},
        {{"/index.html"}, live_change::page},
        // Served as text/css only with this exact ending.
        {{"/site.CSS"}, live_change::page},
        {{"/site.css.map"}, live_change::page},
        {{"/site.css.gz"}, live_change::page},
        {{"/css"}, live_change::page},
    };
    for (const row& r : rows) {
        EXPECT_EQ(live_change_for(r.paths), r.change) << (r.paths.empty() ? "" : r.paths.back());
    }
    EXPECT_STREQ(live_change_event(live_change::stylesheets), "css");
    EXPECT_STREQ(live_change_event(live_change::page), "reload");
    EXPECT_EQ(live_change_event(live_change::none), nullptr);
}

TEST(live_reload, ScriptRunsInAStandInPage)
{
    const std::string node = QUILLMAR_NODE_PROGRAM;
    if (node.empty()) {
        GTEST_SKIP() << "node is not installed";
    }
    const std::string file = testing::TempDir() + "live_reload_script.js";
    {
        std::ofstream out(file, std::ios::binary);
        out << LIVE_RELOAD_SCRIPT;
        ASSERT_TRUE(out.good());
    }
    EXPECT_EQ(std::system(("\"" + node + "\" --check \"" + file + "\"").c_str()), 0);
    EXPECT_EQ(std::system(("\"" + node + "\" \"" QUILLMAR_SCRIPT_CHECK "\" \"" + file + "\"").c_str()), 0);
}

} // namespace
