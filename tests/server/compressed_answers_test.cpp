// The gzip answers the server makes itself for an archive linked without
// twins: made in the background, sent only to clients that take gzip, with
// their own tag and ranges over the gzip bytes; twins in the archive win,
// the cache keeps to its budget, and a switch to another archive never
// lets the old one's bytes out.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "served_site.h"

namespace {

raw_answer ask(int port, const std::string& method, const std::string& path, const std::string& headers = "")
{
    return raw_request(port, method, path, headers);
}

// The server compresses in the background: this waits up to a minute.
bool eventually(const std::function<bool()>& holds)
{
    auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool goes_out_in_gzip(int port, const std::string& path)
{
    return ask(port, "GET", path, "Accept-Encoding: gzip\r\n").value("Content-Encoding") == "gzip";
}

// What a client that takes gzip decodes: through cpp-httplib's decoder.
std::string decoded(int port, const std::string& path)
{
    httplib::Client connection("127.0.0.1", port);
    httplib::Result fetched = connection.Get(path, {{"Accept-Encoding", "gzip"}});
    if (!fetched || fetched->get_header_value("Content-Encoding") != "gzip") {
        return "(not a gzip answer)";
    }
    return fetched->body;
}

// Text that compresses about as a script does.
std::string script_text(size_t size, unsigned seed)
{
    static const char* const WORDS[] = {"function ", "return ", "const ", "value", "(a, b) ", "{ ", "} ",
                                        "this.", "render", "; ",   "\n",      "if ",   "=> "};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        text += WORDS[random() % (sizeof WORDS / sizeof WORDS[0])];
        text += std::to_string(random() % 1000);
    }
    text.resize(size);
    return text;
}

// Hexadecimal digits of random bytes: about half of them survive gzip.
std::string hex_text(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string text(size, '0');
    for (char& digit : text) {
        digit = "0123456789abcdef"[random() % 16];
    }
    return text;
}

TEST(compressed_answers, ADocumentWithoutTwinsGoesOutInGzipOnceItIsReady)
{
    temp_dir dir;
    const std::string app = script_text(20000, 1);
    const std::string big = script_text(300000, 2); // read from the file, not from a copy
    const std::string small = script_text(1000, 3);
    const std::string image = "\x89PNG\r\n\x1a\n" + std::string(5000, 'x'); // shrinks, but is no type to compress
    const std::string styles = script_text(8000, 4);
    const std::string styles_gz = "(the gz twin)";
    const std::string styles_br = "(the br twin)";
    make_tree(dir.path(), {{"site/app.js", app},
                           {"site/big.js", big},
                           {"site/small.txt", small},
                           {"site/logo.png", image},
                           {"site/site.css", styles},
                           {"site/site.css.gz", styles_gz},
                           {"site/site.css.br", styles_br}});
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", dir / "site.bin"));
    int port = 0;
    auto server = start_serving(dir / "site.bin", {}, &port);
    ASSERT_GT(port, 0);

    // Until its gzip is made, a document goes out as stored.
    raw_answer first = ask(port, "GET", "/app.js", "Accept-Encoding: gzip\r\n");
    const std::string identity_tag = first.value("ETag");
    ASSERT_TRUE(eventually([&] { return goes_out_in_gzip(port, "/app.js"); }));
    ASSERT_TRUE(eventually([&] { return goes_out_in_gzip(port, "/big.js"); }));
    EXPECT_TRUE(decoded(port, "/app.js") == app);
    EXPECT_TRUE(decoded(port, "/big.js") == big);

    raw_answer gzip = ask(port, "GET", "/app.js", "Accept-Encoding: gzip, deflate\r\n");
    EXPECT_EQ(gzip.status, "HTTP/1.1 200 OK");
    EXPECT_LT(gzip.body.size(), app.size() / 2);
    EXPECT_EQ(gzip.body.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4)); // gzip, no name
    EXPECT_EQ(gzip.body.substr(4, 4), std::string(4, '\0'));               // time stamp 0
    const std::string tag = gzip.value("ETag");
    EXPECT_EQ(tag.size(), 66u) << tag; // a strong tag: no W/
    EXPECT_EQ(tag[0], '"');
    EXPECT_NE(tag, identity_tag);
    EXPECT_EQ(gzip.value("Content-Type"), first.value("Content-Type"));
    EXPECT_EQ(gzip.value("Vary"), "Accept-Encoding");

    struct row {
        const char* method;
        const char* path;
        std::string headers;
        const char* status;
        const char* coding;         // Content-Encoding, "" for none
        std::string body;           // for a GET
        const char* vary;
        std::string content_length; // "" when not checked
        std::string content_range;
    };
    const std::string gzip_length = std::to_string(gzip.body.size());
    const std::vector<row> rows = {
        {"HEAD", "/app.js", "Accept-Encoding: gzip\r\n", "HTTP/1.1 200 OK", "gzip", "", "Accept-Encoding", gzip_length,
         ""},
        {"GET", "/app.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + tag + "\r\n", "HTTP/1.1 304 Not Modified", "",
         "", "Accept-Encoding", "", ""},
        // The identity tag names the other representation.
        {"GET", "/app.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + identity_tag + "\r\n", "HTTP/1.1 200 OK",
         "gzip", gzip.body, "Accept-Encoding", gzip_length, ""},
        {"GET", "/app.js", "Accept-Encoding: gzip\r\nRange: bytes=10-19\r\n", "HTTP/1.1 206 Partial Content", "gzip",
         gzip.body.substr(10, 10), "Accept-Encoding", "10", "bytes 10-19/" + gzip_length},
        // Clients that do not take gzip get the stored bytes, which vary too.
        {"GET", "/app.js", "", "HTTP/1.1 200 OK", "", app, "Accept-Encoding", "", ""},
        {"GET", "/app.js", "Accept-Encoding: gzip;q=0, br\r\n", "HTTP/1.1 200 OK", "", app, "Accept-Encoding", "", ""},
        {"GET", "/app.js", "Accept-Encoding: identity\r\n", "HTTP/1.1 200 OK", "", app, "Accept-Encoding", "", ""},
        {"GET", "/app.js", "If-None-Match: " + tag + "\r\n", "HTTP/1.1 200 OK", "", app, "Accept-Encoding", "", ""},
        // Twins win.
        {"GET", "/site.css", "Accept-Encoding: gzip\r\n", "HTTP/1.1 200 OK", "gzip", styles_gz, "Accept-Encoding", "",
         ""},
        {"GET", "/site.css", "Accept-Encoding: br, gzip\r\n", "HTTP/1.1 200 OK", "br", styles_br, "Accept-Encoding",
         "", ""},
        // Too small, and a type gzip does not shrink: never compressed.
        {"GET", "/small.txt", "Accept-Encoding: gzip\r\n", "HTTP/1.1 200 OK", "", small, "", "", ""},
        {"GET", "/logo.png", "Accept-Encoding: gzip\r\n", "HTTP/1.1 200 OK", "", image, "", "", ""},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(std::string(case_.method) + " " + case_.path + " " + case_.headers);
        raw_answer answer = ask(port, case_.method, case_.path, case_.headers);
        EXPECT_EQ(answer.status, case_.status);
        EXPECT_EQ(answer.value("Content-Encoding"), case_.coding);
        EXPECT_EQ(answer.value("Vary"), case_.vary);
        EXPECT_TRUE(answer.body == case_.body) << answer.body.size() << " bytes";
        if (!case_.content_length.empty()) {
            EXPECT_EQ(answer.value("Content-Length"), case_.content_length);
        }
        EXPECT_EQ(answer.value("Content-Range"), case_.content_range);
    }
}

TEST(compressed_answers, OnlyTwinsGoOutCompressedWithACacheOfNothing)
{
    temp_dir dir;
    make_tree(dir.path(), {{"site/app.js", script_text(20000, 5)}});
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", dir / "site.bin"));
    int port = 0;
    auto server = start_serving(dir / "site.bin", {"--compress-cache", "0"}, &port);
    ASSERT_GT(port, 0);
    // Nothing varies by Accept-Encoding then, not even before a first ask.
    for (int i = 0; i < 3; ++i) {
        raw_answer answer = ask(port, "GET", "/app.js", "Accept-Encoding: gzip\r\n");
        EXPECT_EQ(answer.value("Content-Encoding"), "");
        EXPECT_EQ(answer.value("Vary"), "");
    }
}

// Three documents whose gzip takes about 440 KB each: a cache of 1 MiB
// holds two of them, so making the third drops the first, which is then
// sent as stored until it is made again.
TEST(compressed_answers, ATinyCacheDropsTheLeastRecentlyUsedFirst)
{
    temp_dir dir;
    std::vector<tree_entry> tree;
    std::vector<std::string> texts;
    for (unsigned i = 0; i < 3; ++i) {
        texts.push_back(hex_text(800000, 10 + i));
        tree.push_back({"site/" + std::to_string(i) + ".txt", texts.back()});
    }
    make_tree(dir.path(), tree);
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", dir / "site.bin"));
    int port = 0;
    auto server = start_serving(dir / "site.bin", {"--compress-cache", "1"}, &port);
    ASSERT_GT(port, 0);
    for (unsigned i = 0; i < 3; ++i) {
        std::string path = "/" + std::to_string(i) + ".txt";
        ASSERT_TRUE(eventually([&] { return goes_out_in_gzip(port, path); })) << path;
    }
    raw_answer dropped = ask(port, "GET", "/0.txt", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(dropped.value("Content-Encoding"), "");
    EXPECT_TRUE(dropped.body == texts[0]);
    EXPECT_TRUE(goes_out_in_gzip(port, "/2.txt"));
    ASSERT_TRUE(eventually([&] { return goes_out_in_gzip(port, "/0.txt"); }));
    EXPECT_TRUE(decoded(port, "/0.txt") == texts[0]);
}

// The documents of the new archive sit where the old one's did: a cache
// that outlived its archive would send the old bytes for them.
TEST(compressed_answers, AfterASwitchOnlyTheNewArchivesBytesGoOut)
{
    temp_dir dir;
    const std::string old_app = script_text(30000, 20);
    const std::string new_app = script_text(30000, 21);
    make_tree(dir.path(), {{"old/app.js", old_app}, {"new/app.js", new_app}});
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "old", dir / "site.bin"));
    int port = 0;
    auto server = start_serving(dir / "site.bin", {}, &port);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(eventually([&] { return goes_out_in_gzip(port, "/app.js"); }));
    const std::string old_tag = ask(port, "GET", "/app.js", "Accept-Encoding: gzip\r\n").value("ETag");
    EXPECT_TRUE(decoded(port, "/app.js") == old_app);

    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "new", dir / "site.bin"));
    ASSERT_TRUE(eventually([&] { return ask(port, "GET", "/app.js").body == new_app; }));
    // From the switch on, every answer has the new bytes, whether stored or
    // in gzip: while the new gzip is made, and once it is ready.
    bool new_gzip = false;
    ASSERT_TRUE(eventually([&] {
        raw_answer answer = ask(port, "GET", "/app.js", "Accept-Encoding: gzip\r\n");
        EXPECT_NE(answer.value("ETag"), old_tag);
        if (answer.value("Content-Encoding") != "gzip") {
            EXPECT_TRUE(answer.body == new_app);
            return false;
        }
        new_gzip = true;
        return true;
    }));
    EXPECT_TRUE(new_gzip);
    EXPECT_TRUE(decoded(port, "/app.js") == new_app);
}

} // namespace
