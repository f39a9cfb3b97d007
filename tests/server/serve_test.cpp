// quillmar-serve end to end: trees linked by the real quillmar-link, served
// by the real binary and fetched with a real HTTP client.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "served_site.h"
#include "support/archive_fields.h"

namespace {

// Finds a test document by searching site_documents() in order for an exact request_path match,
// and throws std::runtime_error if none matches, so a mistyped path in a table fails the test at
// once instead of comparing against nothing.
const site_document& document_at(const std::string& request_path)
{
    for (const site_document& document : site_documents()) {
        if (document.request_path == request_path) {
            return document;
        }
    }
    throw std::runtime_error("no test document at " + request_path);
}

// Builds the line the server is expected to log for one request: method, target as sent, status
// and body bytes, separated by single spaces. For example, GET of /index.html with 200 and a
// 1234-byte body gives "GET /index.html 200 1234". HEAD and refused requests pass 0.
std::string log_line(const std::string& method, const std::string& target, int status, size_t bytes)
{
    return method + " " + target + " " + std::to_string(status) + " " + std::to_string(bytes);
}

// Fetches every test document over one connection and checks status, Content-Type, Content-Length
// and exact body bytes. The log line is read right after each fetch, so the log must keep the same
// order as the requests.
TEST_F(served_site, ServesEveryDocumentWithItsBytesAndContentType)
{
    auto connection = client();
    for (const site_document& document : site_documents()) {
        // Names the document in any failure message, since one loop covers every document.
        SCOPED_TRACE(document.request_path);
        httplib::Result fetched = connection->Get(document.request_path.c_str());
        ASSERT_TRUE(fetched) << httplib::to_string(fetched.error());
        EXPECT_EQ(fetched->status, 200);
        EXPECT_EQ(fetched->get_header_value("Content-Type"), document.content_type);
        EXPECT_EQ(fetched->get_header_value("Content-Length"), std::to_string(document.bytes.size()));
        // Compares with EXPECT_TRUE rather than EXPECT_EQ so that a mismatch on a large binary
        // body prints only its size, not the whole byte string.
        EXPECT_TRUE(fetched->body == document.bytes) << "got " << fetched->body.size() << " bytes";
        EXPECT_EQ(next_log_line(), log_line("GET", document.request_path, 200, document.bytes.size()));
    }
}

// One row of the request table. target is sent exactly as written, and document names the test
// document whose headers and bytes the answer must carry.
struct request_case {
    const char* method;
    std::string target;
    int status;
    const char* document; // whose bytes answer a GET and whose length a HEAD; null: none
};

// The table runs in order on one server: every row also checks the line the
// server logs for it.
const std::vector<request_case>& request_cases()
{
    // Built once on first use and kept for the whole run. The rows depend on their order only
    // through the log, which is read once per row.
    static const std::vector<request_case> cases = {
        // HEAD answers like GET without the body.
        {"HEAD", "/index.html", 200, "/index.html"},
        {"HEAD", "/big.bin", 200, "/big.bin"},
        {"HEAD", "/missing.html", 404, nullptr},
        {"HEAD", "/bad%zz", 400, nullptr},
        // / is /index.html; the query is not part of the path, whatever it holds.
        {"GET", "/", 200, "/index.html"},
        {"GET", "/?lang=en", 200, "/index.html"},
        {"GET", "/css/site.css?v=2&x=%zz", 200, "/css/site.css"},
        {"GET", "/css/site.css?", 200, "/css/site.css"},
        // The path is decoded before the lookup, and only then.
        {"GET", "/index%2Ehtml", 200, "/index.html"},
        {"GET", "/%63ss/site.css", 200, "/css/site.css"},
        {"GET", "/with+space.html", 404, nullptr},
        {"GET", "/why?.html", 404, nullptr},
        // Paths match after normalisation, without case folding; a folder
        // without index.html is missing like any other path.
        {"GET", "/missing.html", 404, nullptr},
        {"GET", "/css", 404, nullptr},
        {"GET", "/css/", 404, nullptr},
        {"GET", "/INDEX.HTML", 404, nullptr},
        {"GET", "/index.html/", 404, nullptr},
        {"GET", "//index.html", 200, "/index.html"},
        {"GET", "/css/../index.html", 200, "/index.html"},
        {"GET", "/css/%2e%2e/index.html", 200, "/index.html"},
        {"GET", "/css//./site.css", 200, "/css/site.css"},
        {"GET", "/%2E%2E/%2e%2e/etc/passwd", 404, nullptr},
        {"GET", "/" + std::string(60, 'a'), 404, nullptr},
        {"GET", "/" + std::string(60, 'a') + "%zz", 400, nullptr},
        // Malformed escapes and NUL.
        {"GET", "/bad%zz", 400, nullptr},
        {"GET", "/bad%2", 400, nullptr},
        {"GET", "/bad%", 400, nullptr},
        {"GET", "/%G0.html", 400, nullptr},
        {"GET", "/nul%00.html", 400, nullptr},
        {"GET", "/index.html%00", 400, nullptr},
        // Every other method httplib accepts: OPTIONS lists the ones allowed.
        {"POST", "/index.html", 405, nullptr},
        {"PUT", "/index.html", 405, nullptr},
        {"DELETE", "/index.html", 405, nullptr},
        {"OPTIONS", "/index.html", 204, nullptr},
        {"PATCH", "/index.html", 405, nullptr},
        {"TRACE", "/index.html", 405, nullptr},
        {"POST", "/missing.html", 405, nullptr},
    };
    // Rows with a null document expect an empty body, whatever the status.
    return cases;
}

// Sends each row as a hand-built httplib::Request so that the method and raw target reach the
// server unchanged. It then checks status, headers, body and the logged line.
TEST_F(served_site, AnswersEachRequestAsTheTableSays)
{
    auto connection = client();
    for (const request_case& row : request_cases()) {
        SCOPED_TRACE(std::string(row.method) + " " + row.target);
        httplib::Request request;
        request.method = row.method;
        request.path = row.target;
        // send() is used instead of Get() so that methods such as TRACE or OPTIONS, and targets
        // holding '%' or '?', go out as given in the table.
        httplib::Result answered = connection->send(request);
        ASSERT_TRUE(answered) << httplib::to_string(answered.error());
        EXPECT_EQ(answered->status, row.status);
        // Stays 0 for HEAD and for rows without a document. The server logs body bytes actually
        // sent, not the Content-Length it announced.
        size_t body_bytes = 0;
        if (row.document != nullptr) {
            const site_document& document = document_at(row.document);
            EXPECT_EQ(answered->get_header_value("Content-Type"), document.content_type);
            EXPECT_EQ(answered->get_header_value("Content-Length"), std::to_string(document.bytes.size()));
            // A HEAD answer must announce the same Content-Type and Content-Length as a GET, but
            // its body must be empty.
            if (request.method == "GET") {
                EXPECT_TRUE(answered->body == document.bytes) << "got " << answered->body.size() << " bytes";
                body_bytes = document.bytes.size();
            } else {
                EXPECT_EQ(answered->body, "");
            }
        } else {
            EXPECT_EQ(answered->body, "");
        }
        // Both the 405 refusals and the 204 answer to OPTIONS must list the allowed methods in the
        // same fixed order.
        if (row.status == 405 || row.status == 204) {
            EXPECT_EQ(answered->get_header_value("Allow"), "GET, HEAD, OPTIONS");
        }
        // Every answer carries nosniff, including 400, 404 and 405.
        EXPECT_EQ(answered->get_header_value("X-Content-Type-Options"), "nosniff");
        // The target is logged as sent, not as decoded or normalised. For example, "/index%2Ehtml"
        // is logged with its escape, and "/?lang=en" is logged with its query.
        EXPECT_EQ(next_log_line(), log_line(row.method, row.target, row.status, body_bytes));
    }
}

// What a site needs beyond exact paths: folder indexes and their redirects,
// a 404 page, a fallback for an application's routes, hidden dot-files, and
// the operator's headers. Three servers of one archive, with different
// options.
TEST(site_pages, AnswerAsTheTableSays)
{
    // The temporary folder holds the site tree and the linked archive. All three servers below
    // read that one archive.
    temp_dir dir;
    const std::map<std::string, std::string> files = {
        {"index.html", "<p>home</p>"},
        {"blog/index.html", "<p>blog</p>"},
        {"blog/post.html", "<p>post</p>"},
        {"docs/readme.txt", "no index here"},
        {"404.html", "<p>no such page</p>"},
        {"app/index.html", "<div id=app></div>"},
        {".env", "SECRET=1"},
        {".git/config", "[core]"},
        {".well-known/security.txt", "Contact: mailto:a@example.org"},
    };
    std::vector<tree_entry> tree;
    // Each map key becomes a file under site/. Values double as the expected bodies, looked up
    // later by the row's file field.
    for (const auto& file : files) {
        tree.push_back({"site/" + file.first, file.second});
    }
    make_tree(dir.path(), tree);
    // ASSERT_NO_FATAL_FAILURE stops this test when linking fails inside the helper, so no server
    // is started on a missing archive.
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", dir / "site.bin"));
    // Indices matter: rows name a server by its position here. 0 has no options, 1 has the
    // fallback, max-age and two extra headers, and 2 allows dot-files.
    const std::vector<std::vector<std::string>> option_sets = {
        {},
        {"--fallback", "/app/index.html", "--max-age", "600", "--header", "X-Frame-Options: DENY", "--header",
         "Content-Security-Policy: default-src 'self'"},
        {"--dot-files"},
    };
    // The child processes stay owned here until the test ends, so every server keeps running while
    // the rows are sent. ports[i] belongs to option_sets[i].
    std::vector<std::unique_ptr<child_process>> servers;
    std::vector<int> ports;
    for (const auto& options : option_sets) {
        int port = 0;
        // start_serving writes the port it got into port. 0 means it did not report one, which the
        // next assert turns into a fatal failure.
        servers.push_back(start_serving(dir / "site.bin", options, &port));
        ASSERT_GT(port, 0);
        ports.push_back(port);
    }

    // A row of the page table. file is a key of files, and location is the exact Location header
    // expected, or null when none may be sent.
    struct row {
        size_t server; // into option_sets
        const char* method;
        const char* target;
        int status;
        const char* file;     // whose bytes are the body; null: none
        const char* location; // for 301
    };
    const std::vector<row> rows = {
        {0, "GET", "/", 200, "index.html", nullptr},
        {0, "GET", "/blog/", 200, "blog/index.html", nullptr},
        {0, "GET", "/blog//./", 200, "blog/index.html", nullptr},
        {0, "GET", "/blog", 301, nullptr, "/blog/"},
        {0, "GET", "/blog?page=2", 301, nullptr, "/blog/?page=2"},
        {0, "HEAD", "/blog", 301, nullptr, "/blog/"},
        {0, "GET", "/docs/../blog", 301, nullptr, "/blog/"},
        {0, "GET", "/blog/post.html", 200, "blog/post.html", nullptr},
        {0, "GET", "/docs", 404, "404.html", nullptr},
        {0, "GET", "/docs/", 404, "404.html", nullptr},
        {0, "GET", "/nothing", 404, "404.html", nullptr},
        {0, "HEAD", "/nothing", 404, nullptr, nullptr},
        {0, "GET", "/404.html", 200, "404.html", nullptr},
        {0, "GET", "/.env", 404, "404.html", nullptr},
        {0, "GET", "/%2Eenv", 404, "404.html", nullptr},
        {0, "GET", "/blog/../.git/config", 404, "404.html", nullptr},
        {0, "GET", "/.git", 404, "404.html", nullptr},
        {0, "GET", "/.well-known/security.txt", 200, ".well-known/security.txt", nullptr},
        {0, "GET", "/app/settings", 404, "404.html", nullptr},
        // The fallback answers routes, not missing files.
        {1, "GET", "/app/settings", 200, "app/index.html", nullptr},
        {1, "GET", "/a/b/c/", 200, "app/index.html", nullptr},
        {1, "GET", "/v1.2/users", 200, "app/index.html", nullptr},
        {1, "GET", "/missing.png", 404, "404.html", nullptr},
        {1, "GET", "/.env", 404, "404.html", nullptr},
        {1, "GET", "/blog", 301, nullptr, "/blog/"},
        {1, "GET", "/blog/", 200, "blog/index.html", nullptr},
        {2, "GET", "/.env", 200, ".env", nullptr},
        {2, "GET", "/.git/config", 200, ".git/config", nullptr},
    };
    // Rows run in table order but on three servers. No log line is read here, only the answers.
    for (const row& case_ : rows) {
        SCOPED_TRACE(std::to_string(case_.server) + " " + case_.method + " " + case_.target);
        // A fresh client per row, since consecutive rows may go to different servers.
        httplib::Client connection("127.0.0.1", ports[case_.server]);
        // Turns off httplib's own escaping of the path, so "/%2Eenv" or "/blog//./" arrive at the
        // server as written.
        connection.set_url_encode(false);
        httplib::Request request;
        request.method = case_.method;
        request.path = case_.target;
        httplib::Result answered = connection.send(request);
        ASSERT_TRUE(answered) << httplib::to_string(answered.error());
        EXPECT_EQ(answered->status, case_.status);
        // A 404 with a file row expects the 404 page's bytes as its body, and HEAD and 301 rows
        // expect an empty body.
        EXPECT_EQ(answered->body, case_.file != nullptr ? files.at(case_.file) : "");
        // get_header_value returns "" for a missing header, so rows without a location also check
        // that no Location was sent.
        EXPECT_EQ(answered->get_header_value("Location"), case_.location != nullptr ? case_.location : "");
        EXPECT_EQ(answered->get_header_value("X-Content-Type-Options"), "nosniff");
        // Only server 1 was given the two --header options, so the other two servers must not send
        // either header.
        bool fallback_server = case_.server == 1;
        EXPECT_EQ(answered->get_header_value("X-Frame-Options"), fallback_server ? "DENY" : "");
        EXPECT_EQ(answered->get_header_value("Content-Security-Policy"), fallback_server ? "default-src 'self'" : "");
        // Cache-Control is checked on 200 answers only.
        if (case_.status == 200) {
            // A route must be asked for again each time, whatever --max-age says.
            bool routed = fallback_server && std::string(case_.file) == "app/index.html";
            // Servers 0 and 2 have no --max-age, so they send no-cache. Server 1 sends max-age=600
            // except on routed answers. For example, /blog/ on server 1 gets max-age=600, while
            // /app/settings gets no-cache.
            EXPECT_EQ(answered->get_header_value("Cache-Control"),
                      routed || !fallback_server ? "no-cache" : "max-age=600");
        }
    }

    // Queries no HTTP client would send, on a raw connection: the redirect
    // keeps the whole query, escaped where a URI cannot hold its bytes
    // (RFC 9110 section 10.2.2: Location is a URI reference).
    struct raw_row {
        // The request target exactly as written into the request line, control bytes included.
        std::string target;
        // The Location expected after the 301. Empty means the request must be refused with 400
        // instead.
        std::string location;
    };
    // A bare CR is refused before any redirect (an empty location: 400).
    const std::vector<raw_row> raw_rows = {
        {"/blog?a\rb", ""},
        {"/blog?a\tb", "/blog/?a%09b"},
        {"/blog?a\x7f\xff\x01" "b", "/blog/?a%7F%FF%01b"},
        {"/blog?q=" + std::string(300, 'q'), "/blog/?q=" + std::string(300, 'q')},
        {"/blog?q=" + std::string(8000, 'q'), "/blog/?q=" + std::string(8000, 'q')},
    };
    // Each row uses a raw socket because httplib would not send a bare CR, DEL or 0xFF byte inside
    // a query.
    for (const raw_row& case_ : raw_rows) {
        // Keeps the trace to the first 40 bytes, since the 8000-byte target would flood the
        // failure output. PrintToString shows control bytes escaped.
        SCOPED_TRACE(testing::PrintToString(case_.target.substr(0, 40)));
        raw_connection connection(ports[0]);
        ASSERT_TRUE(connection.connected());
        // The request is a minimal HTTP/1.1 request with a Host header and no body, so only the
        // target varies between rows.
        ASSERT_TRUE(connection.send_all("GET " + case_.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string answer = connection.read_header();
        // The CR row must be answered with 400 before any redirect is built. Its Location is not
        // checked.
        if (case_.location.empty()) {
            EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
            continue;
        }
        EXPECT_EQ(status_line(answer), "HTTP/1.1 301 Moved Permanently");
        // Looks for the whole header line, CRLF on both sides, so a Location that only starts with
        // the expected value does not pass. Bytes that cannot stand in a URI are escaped as %XX in
        // upper-case hex, and a tab becomes %09.
        EXPECT_NE(answer.find("\r\nLocation: " + case_.location + "\r\n"), std::string::npos) << answer.substr(0, 300);
    }
}

// An operator's Cache-Control stands in for the server's own on every answer
// that carries one (a document, its 304, the 404 page), never beside it.
TEST(site_pages, OperatorsCacheControlReplacesTheServersOwn)
{
    // One document plus a 404 page are enough for a 200, a 304 and a 404 from the same archive.
    temp_dir dir;
    make_tree(dir.path(), {{"site/index.html", "<p>home</p>"}, {"site/404.html", "<p>none</p>"}});
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", dir / "site.bin"));
    int port = 0;
    // The operator's header is given in lower case. It must replace the server's own
    // Cache-Control, case-insensitively, even though --max-age 600 is also set.
    auto server = start_serving(dir / "site.bin", {"--max-age", "600", "--header", "cache-control: public, max-age=60"},
                                &port);
    ASSERT_GT(port, 0);
    struct row {
        const char* request;
        const char* status_line;
    };
    // The 304 row uses If-None-Match "*", which matches any tag, so the test does not need to know
    // the document's tag.
    const std::vector<row> rows = {
        {"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /index.html HTTP/1.1\r\nHost: x\r\nIf-None-Match: *\r\n\r\n", "HTTP/1.1 304 Not Modified"},
        {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.request);
        raw_connection connection(port);
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.send_all(case_.request));
        std::string answer = connection.read_header();
        EXPECT_EQ(status_line(answer), case_.status_line);
        std::string lower = answer;
        // Lower-cases a copy so that the header is found whatever case the server writes it in.
        // std::tolower keeps the length, so positions found in lower also point into answer.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        size_t first = lower.find("\r\ncache-control:");
        ASSERT_NE(first, std::string::npos) << answer;
        // Searches again from one byte past the first match. A second Cache-Control line anywhere
        // in the header fails the row.
        EXPECT_EQ(lower.find("\r\ncache-control:", first + 1), std::string::npos) << answer;
        // Reads the line from the original answer, skipping the leading CRLF. The operator's value
        // must come out byte for byte, lower-case name included.
        EXPECT_EQ(answer.substr(first + 2, answer.find("\r\n", first + 2) - first - 2),
                  "cache-control: public, max-age=60");
    }
}

// A refused request's body must never be taken for a next request: the
// answer goes out at once and the connection ends, its body only drained.
// It is longer than what a server reads along with the header.
TEST_F(served_site, BodyOfARefusedRequestIsNotTakenForTheNextRequest)
{
    // A keep-alive client lets httplib reuse one connection, so any leftover body bytes on it
    // would be read as the start of the next request.
    auto connection = client();
    connection->set_keep_alive(true);
    // The POST body is 20000 filler bytes followed by a complete GET for /index.html. If the
    // server parsed it as a request, the next answer on the connection would carry index.html
    // instead of app.js.
    const std::string smuggled = std::string(20000, 'x') + "\r\nGET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
    httplib::Result posted = connection->Post("/css/site.css", smuggled, "text/plain");
    ASSERT_TRUE(posted) << httplib::to_string(posted.error());
    EXPECT_EQ(posted->status, 405);
    // This fetch must bring back app.js. After the 405 closed the first connection, httplib sends
    // it on a new one.
    httplib::Result fetched = connection->Get("/js/app.js");
    ASSERT_TRUE(fetched) << httplib::to_string(fetched.error());
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(fetched->body, document_at("/js/app.js").bytes);
    // The refused request's connection is closed, and its line may come
    // after the next one's from a new connection.
    std::vector<std::string> lines = {next_log_line(), next_log_line()};
    // Sorting makes the check independent of which line the server wrote first. "GET ..." sorts
    // before "POST ...", which matches the order of the expected vector.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{log_line("GET", "/js/app.js", 200, document_at("/js/app.js").bytes.size()),
                                               log_line("POST", "/css/site.css", 405, 0)}));
}

// Ranges are served from inside the document only: /index.html is followed
// in the file by /js/app.js, whose bytes must never show.
TEST_F(served_site, ServesRangesInsideADocumentOnly)
{
    // References into site_documents(), which the rows below cut into expected bodies.
    const std::string& big = document_at("/big.bin").bytes;
    const std::string& index = document_at("/index.html").bytes;
    const std::string index_size = std::to_string(index.size());
    struct range_case {
        std::string path;
        std::string range;
        int status;
        std::string bytes; // the body for 200 and 206
    };
    // Expected status and body per Range header. Ranges reaching past the end are cut to the
    // document's end, and a suffix range longer than the document returns it whole. Syntactically
    // wrong ranges, a reversed range and a non-bytes unit are ignored with a 200. A first byte at
    // or past the end, or a zero-length suffix, gets 416. The table also expects "0-0,2-3" to be
    // answered as a plain 200.
    const std::vector<range_case> cases = {
        {"/big.bin", "bytes=0-0", 206, big.substr(0, 1)},
        {"/big.bin", "bytes=65530-65545", 206, big.substr(65530, 16)},
        {"/big.bin", "bytes=131000-300000", 206, big.substr(131000)},
        {"/big.bin", "bytes=299990-", 206, big.substr(299990)},
        {"/big.bin", "bytes=-100", 206, big.substr(big.size() - 100)},
        {"/index.html", "bytes=-100000", 206, index},
        {"/index.html", "bytes=0-" + index_size, 206, index},
        {"/index.html", "bytes=2-100000", 206, index.substr(2)},
        {"/index.html", "bytes=0-1,5000-5001", 206, index.substr(0, 2)},
        {"/index.html", "bytes=0-0,2-3", 200, index},
        {"/index.html", "bytes=0-,4-", 206, index},
        {"/index.html", "bytes=5-1", 200, index},
        {"/index.html", "lines=0-1", 200, index},
        {"/index.html", "bytes=" + index_size + "-", 416, ""},
        {"/index.html", "bytes=-0", 416, ""},
        {"/empty.html", "bytes=0-0", 416, ""},
    };
    auto connection = client();
    for (const range_case& row : cases) {
        SCOPED_TRACE(row.path + " " + row.range);
        httplib::Result fetched = connection->Get(row.path.c_str(), {{"Range", row.range}});
        ASSERT_TRUE(fetched) << httplib::to_string(fetched.error());
        EXPECT_EQ(fetched->status, row.status);
        EXPECT_TRUE(fetched->body == row.bytes) << "got " << fetched->body.size() << " bytes";
        // Every Content-Range must name the full document size after the slash, computed from the
        // row's own document.
        std::string size = std::to_string(document_at(row.path).bytes.size());
        if (row.status == 416) {
            EXPECT_EQ(fetched->get_header_value("Content-Range"), "bytes */" + size);
        } else if (row.status == 206) {
            // For 206 only the "/size" part is checked. The start and end are already covered by
            // comparing the body.
            EXPECT_NE(fetched->get_header_value("Content-Range").find("/" + size), std::string::npos);
        }
    }
}

// Workers read the file at once; each must get its own document's bytes.
TEST_F(served_site, ServesManyClientsAtOnce)
{
    // With 8 clients and 10 rounds each, the server handles 80 GET requests, which the log check
    // below counts.
    constexpr int CLIENTS = 8;
    constexpr int ROUNDS = 10;
    const std::vector<std::string> paths = {"/big.bin", "/img/old.bmp", "/index.html"};
    std::vector<int> wrong(CLIENTS, 0);
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        // c is captured by value, so each thread keeps its own index while everything else is
        // shared by reference.
        clients.emplace_back([&, c] {
            auto connection = client();
            connection->set_keep_alive(true);
            for (int round = 0; round < ROUNDS; ++round) {
                // (c + round) mod 3 rotates each client through the three documents, starting at a
                // different one per client. For example, client 1 asks for /img/old.bmp,
                // /index.html, /big.bin, and so on.
                const site_document& document = document_at(paths[static_cast<size_t>(c + round) % paths.size()]);
                httplib::Result fetched = connection->Get(document.request_path.c_str());
                if (!fetched || fetched->status != 200 || fetched->body != document.bytes) {
                    // Each thread writes only its own element of wrong, so the counters need no
                    // locking.
                    ++wrong[static_cast<size_t>(c)];
                }
            }
        });
    }
    for (std::thread& running : clients) {
        running.join();
    }
    for (int c = 0; c < CLIENTS; ++c) {
        EXPECT_EQ(wrong[static_cast<size_t>(c)], 0) << "client " << c;
    }
    // Log lines from concurrent clients interleave in any order, so each of the 80 is only checked
    // to be a GET answered with 200.
    for (int i = 0; i < CLIENTS * ROUNDS; ++i) {
        std::string line = next_log_line();
        EXPECT_EQ(line.rfind("GET /", 0), 0u) << line;
        EXPECT_NE(line.find(" 200 "), std::string::npos) << line;
    }
}

TEST_F(served_site, StopsWithStatusZeroWhileAConnectionIsOpen)
{
    auto connection = client();
    // The kept-alive connection is still open when SIGTERM arrives, so the server must stop
    // cleanly with a client attached.
    connection->set_keep_alive(true);
    httplib::Result fetched = connection->Get("/index.html");
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->status, 200);
    server->send_signal(SIGTERM);
    run_result stopped = server->wait();
    // signal 0 means the process exited normally instead of being killed by SIGTERM. exit_status 0
    // and an empty stderr make this a clean stop.
    EXPECT_EQ(stopped.signal, 0);
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    EXPECT_EQ(stopped.err, "");
}

TEST(serve_command, StopsWithStatusZeroOnSigintAndSigterm)
{
    temp_dir dir;
    make_tree(dir.path(), {{"site/index.html", "<p>hi</p>"}});
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", dir / "site.bin"));
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        child_process server({serve_program(), dir / "site.bin", "--port", "0"});
        // The first stdout line announces the listening port, and it comes before the server is
        // signalled.
        std::string first_line = server.read_line();
        ASSERT_GT(listening_port(first_line), 0) << first_line;
        // At once: the signal may come before the server waits for connections.
        server.send_signal(signal_number);
        run_result stopped = server.wait();
        EXPECT_EQ(stopped.signal, 0);
        EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
        // Stdout must hold nothing beyond that first line, not even a message about stopping.
        EXPECT_EQ(stopped.out, first_line + "\n");
        EXPECT_EQ(stopped.err, "");
    }
}

TEST(serve_command, RefusesAFileThatDoesNotEndInAnArchiveBeforeListening)
{
    temp_dir dir;
    // The "folder/" entry gives a directory in place of an archive file for the refusal rows.
    make_tree(dir.path(), {{"site/index.html", "<p>hi</p>"}, {"folder/", ""}});
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", dir / "linked.bin"));
    std::string linked = read_file(dir / "linked.bin");
    // Dropping only the last byte is enough to break the end of the archive, so this cut copy is
    // refused like plain text.
    write_file(dir / "cut.bin", linked.substr(0, linked.size() - 1));
    write_file(dir / "empty.bin", "");
    write_file(dir / "text.txt", "just some text, no archive at its end\n");

    struct refusal {
        const char* file;
        const char* message; // after "quillmar-serve: DIR/FILE: "
    };
    for (const refusal& row : {refusal{"missing.bin", "cannot open: No such file or directory"},
                               refusal{"folder", "cannot read: Is a directory"},
                               refusal{"empty.bin", "too short for an archive"},
                               refusal{"text.txt", "no archive magic at the end"},
                               refusal{"cut.bin", "no archive magic at the end"}}) {
        SCOPED_TRACE(row.file);
        // "--port 0" would listen on any free port. Each refusal must come before listening, with
        // status 1.
        run_result refused = run_program({serve_program(), dir / row.file, "--port", "0"});
        EXPECT_EQ(refused.exit_status, 1);
        EXPECT_EQ(refused.out, "");
        std::string expected = "quillmar-serve: " + (dir / row.file) + ": " + row.message;
        // Compares only the start of stderr, so text after the expected message is allowed.
        EXPECT_EQ(refused.err.compare(0, expected.size(), expected), 0) << refused.err;
    }
}

TEST(serve_command, RefusesAFallbackTheArchiveDoesNotHold)
{
    temp_dir dir;
    make_tree(dir.path(), {{"site/index.html", "<p>hi</p>"}});
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", dir / "site.bin"));
    // /app.html is not in the archive, so the server must refuse to start. The message names the
    // option and the path given.
    run_result refused = run_program({serve_program(), dir / "site.bin", "--port", "0", "--fallback", "/app.html"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "quillmar-serve: --fallback /app.html: the archive holds no such document\n");
}

TEST(serve_command, RefusesAPortInUse)
{
    temp_dir dir;
    make_tree(dir.path(), {{"site/index.html", "<p>hi</p>"}});
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", dir / "site.bin"));
    // The first server stays running for the whole test, so its port stays taken when the second
    // server starts.
    child_process first({serve_program(), dir / "site.bin", "--port", "0"});
    int port = listening_port(first.read_line());
    ASSERT_GT(port, 0);
    std::string taken = std::to_string(port);

    run_result second = run_program({serve_program(), dir / "site.bin", "--bind", "127.0.0.1", "--port", taken});
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "quillmar-serve: cannot listen on 127.0.0.1 port " + taken + ": Address already in use\n");
}

// --bind takes a numeric address only; a name is refused in the same words
// on every system, with nothing after them.
TEST(serve_command, RefusesAnAddressThatIsNoNumber)
{
    temp_dir dir;
    make_tree(dir.path(), {{"site/index.html", "<p>hi</p>"}});
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", dir / "site.bin"));
    // localhost must be refused as a name, even though it could be resolved.
    run_result refused = run_program({serve_program(), dir / "site.bin", "--bind", "localhost", "--port", "0"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "quillmar-serve: cannot listen on localhost port 0: Name or service not known\n");
}

TEST(serve_command, WrongCommandLinesGetTheUsageAndStatusTwo)
{
    // Both the refusals and --help must print this usage text exactly.
    const std::string usage =
        "usage: quillmar-serve [FILE] [--bind ADDR] [--port N] [--reuse-port] [--timeout S]\n"
        "                             [--send-timeout S] [--max-age S] [--drain S]\n"
        "                             [--max-connections N] [--compress-cache MIB]\n"
        "                             [--cert FILE --key FILE] [--log FILE] [--user NAME]\n"
        "                             [--fallback PATH] [--dot-files] [--header 'NAME: VALUE']...\n"
        "       quillmar-serve --dev FOLDER [--no-live-reload] [the options above]\n"
        "       quillmar-serve --help | --version\n";
    const std::vector<std::vector<std::string>> command_lines = {
        {"a.bin", "b.bin"},
        {"a.bin", "--port"},
        {"a.bin", "--port", ""},
        {"a.bin", "--port", "http"},
        {"a.bin", "--port", "65536"},
        {"a.bin", "--port", "-1"},
        {"a.bin", "--bind"},
        {"a.bin", "--verbose"},
        {"a.bin", "--header", "X-A: one\r\nX-B: two"},
        {"a.bin", "--header", "Content-Encoding: gzip"},
        {"a.bin", "--dev", "site"},
    };
    for (const std::vector<std::string>& arguments : command_lines) {
        // argv[0] is the server program, followed by the row's arguments.
        std::vector<std::string> argv = {serve_program()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        SCOPED_TRACE(testing::PrintToString(arguments));
        run_result refused = run_program(argv);
        EXPECT_EQ(refused.exit_status, 2);
        EXPECT_EQ(refused.out, "");
        // Ensures the substr below cannot start before the beginning of stderr.
        ASSERT_GE(refused.err.size(), usage.size());
        EXPECT_EQ(refused.err.rfind("quillmar-serve: ", 0), 0u) << refused.err;
        // Every refusal starts with the program's prefix and ends with the full usage, whatever
        // message is printed between them.
        EXPECT_EQ(refused.err.substr(refused.err.size() - usage.size()), usage);
    }

    run_result help = run_program({serve_program(), "--help"});
    EXPECT_EQ(help.exit_status, 0);
    // The help text must begin with the usage text and may continue with more paragraphs.
    EXPECT_EQ(help.out.rfind(usage, 0), 0u) << help.out;
    // Each paragraph once, the system's own note (on Windows) included.
    for (size_t end = help.out.find("\n\n"); end != std::string::npos; end = help.out.find("\n\n", end + 2)) {
        size_t start = end + 2;
        size_t next = help.out.find("\n\n", start);
        std::string paragraph = help.out.substr(start, next == std::string::npos ? std::string::npos : next - start);
        if (!paragraph.empty()) {
            EXPECT_EQ(help.out.find(paragraph, start + 1), std::string::npos) << "twice: " << paragraph;
        }
    }
}

// An archive larger than a 32-bit server could map whole beside itself: the
// headers as the test bytes spell them, then a truncate that leaves the big
// document's bytes a hole in the file. The server reads it without a map, and
// a range near the big document's end lies past 2^31 in the file.
TEST(serve_command, ServesAnArchiveOfOneAndAHalfGigabytes)
{
    // 1536 MiB is 1610612736 bytes. That fits in a uint32_t, and the last byte of big.bin lies
    // past 2^31 in the file.
    const uint32_t big = 1536u * 1024 * 1024;
    std::string bytes = archive_bytes({{"/index.html", "text/html", "hello"}, {"/big.bin", "unknown", ""}});
    // Overwrites the size field of the second header (big.bin). The archive now claims 1610612736
    // content bytes for it, although the test wrote none.
    put_le32_at(bytes, header_at(1) + CONTENT_SIZE_FIELD, big);
    // Drops the last eight bytes of the archive so they can be written again after the big
    // document's bytes.
    const std::string head = bytes.substr(0, bytes.size() - 8);
    temp_dir dir;
    const std::string target = dir / "big.bin";
    write_file(target, head);
    // Extends the file with a sparse region. It reads back as zero bytes, so the big document is
    // all zeros.
    std::filesystem::resize_file(target, head.size() + big);
    {
        std::ofstream out(target, std::ios::binary | std::ios::app);
        // Rewrites the last eight bytes, with the first four now holding the length of everything
        // before them.
        out << le32(static_cast<uint32_t>(head.size() + big)) + le32(3322);
        ASSERT_TRUE(out.good());
    }

    child_process serving({serve_program(), target, "--port", "0"});
    int port = listening_port(serving.read_line());
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    // The server listens before it has read the big document for its tag.
    client.set_read_timeout(300);
    httplib::Result page = client.Get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "hello");
    // Starts six bytes before the end: 1610612730 to 1610612735. The body is six zero bytes from
    // the hole.
    httplib::Result end = client.Get("/big.bin", {{"Range", "bytes=1610612730-"}});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 206);
    EXPECT_EQ(end->get_header_value("Content-Range"), "bytes 1610612730-1610612735/1610612736");
    EXPECT_EQ(end->body, std::string(6, '\0'));
}

TEST(serve_command, WithoutFileServesTheArchiveOnItsOwnExecutable)
{
    temp_dir dir;
    const std::string server = dir / "site-server";
    // A copy of the server executable, with no archive linked onto it yet.
    std::filesystem::copy_file(serve_program(), server);

    // Nothing linked onto it yet: it says so and ends at once.
    run_result bare = run_program({server, "--port", "0"});
    EXPECT_EQ(bare.exit_status, 1);
    EXPECT_EQ(bare.out, "");
    // Only the start of stderr is checked. It names the executable's own path and the reason it
    // holds no archive.
    EXPECT_EQ(bare.err.rfind("quillmar-serve: no FILE given, and this executable holds no archive to serve: " +
                                 server + ": no archive magic at the end",
                             0),
              0u)
        << bare.err;

    // The large document goes out with sendfile from the executable itself.
    const std::string large = pattern(200000, 9);
    make_tree(dir.path(), {{"site/index.html", "<p>one file</p>"}, {"site/large.bin", large}});
    // Links the site onto the copied executable itself. Started with no FILE argument, the copy
    // then serves this archive.
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", server));
    child_process serving({server, "--port", "0"});
    int port = listening_port(serving.read_line());
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    httplib::Result answer = client.Get("/");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "<p>one file</p>");
    httplib::Result large_answer = client.Get("/large.bin");
    ASSERT_TRUE(large_answer);
    // The 200000-byte document must come back byte for byte. EXPECT_TRUE avoids printing the whole
    // body if it fails.
    EXPECT_TRUE(large_answer->body == large);
    serving.send_signal(SIGTERM);
    // Confirms that this server also exits with status 0 on SIGTERM after serving.
    EXPECT_EQ(serving.wait().exit_status, 0);
}

} // namespace
