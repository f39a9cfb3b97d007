// quillmar-serve --dev FOLDER: the folder answers as its linked archive
// does but for the documented differences, each change is served by the
// next request, a file still being written is served as before, and nothing
// outside the folder is ever served.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "served_site.h"
#include "support/process.h"

namespace {

using answer = raw_answer;

// A request sent exactly as written, target included.
answer ask(int port, const std::string& target, const std::string& headers = "Accept-Encoding: identity\r\n")
{
    return raw_request(port, "GET", target, headers);
}

// A dev server for folder on a free port; fails the test when it does not
// start. Its first line is kept in first_line.
std::unique_ptr<child_process> start_dev(const std::string& folder, const std::vector<std::string>& extra, int* port,
                                         std::string* first_line = nullptr)
{
    // Port 0 lets the system pick a free port, and the chosen one is read back from the first
    // line. Live reload is turned off so that pages are served without the injected script and
    // their bodies can be compared byte for byte with the archive's.
    std::vector<std::string> argv = {serve_program(), "--dev", folder, "--port", "0", "--no-live-reload"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto server = std::make_unique<child_process>(argv);
    // Blocks until the server prints its first line; the port is parsed from the text starting at
    // "listening on ", and a line without it yields port 0.
    std::string line = server->read_line();
    size_t at = line.find("listening on ");
    *port = at == std::string::npos ? 0 : listening_port(line.substr(at));
    // Port 0 means the server did not start: it is killed and its stderr is reported. ADD_FAILURE
    // does not stop the test, so each caller still checks the port with ASSERT_GT.
    if (*port == 0) {
        server->send_signal(SIGKILL);
        ADD_FAILURE() << "first line: " << line << "\n" << server->wait().err;
    }
    if (first_line != nullptr) {
        *first_line = line;
    }
    // The process is returned even when it failed to start, so the caller keeps ownership of it
    // either way.
    return server;
}

const std::vector<tree_entry>& fixture()
{
    // Built once and shared by every option set. It has a precompressed twin that is not real
    // gzip, a source map, a 4000-byte page, one hidden and one .well-known dot folder, and
    // _headers and _redirects rules covering a 301, a rewrite with 200 and a forced 404.
    static const std::vector<tree_entry> files = {
        {"index.html", "<p>home</p>"},
        {"about.html", "<p>about</p>"},
        {"404.html", "<p>not here</p>"},
        {"blog/index.html", "<p>blog</p>"},
        {"blog/post.html", "<p>post</p>"},
        {"docs/guide/index.html", "<p>guide</p>"},
        {"docs/guide/style.css", "p { margin: 0 }"},
        {"app.js", "console.log('plain');"},
        {"app.js.gz", "\x1f\x8b not really gzip, but the twin the folder holds"},
        {"app.js.map", "{\"version\":3}"},
        {"docs/long.html", std::string(4000, 'x')},
        {".hidden/secret.txt", "secret"},
        {".well-known/security.txt", "Contact: mailto:a@example.org"},
        {"_headers", "/*\n  X-Site: all\n/blog/*\n  X-Frame-Options: DENY\n  Cache-Control: max-age=60\n"},
        {"_redirects", "/old   /blog/post.html  301\n/app/*  /about.html  200\n/gone/*  /404.html  404\n"},
    };
    return files;
}

TEST(dev_serve, AnswersAsTheLinkedArchiveOfTheSameFolder)
{
    temp_dir dir;
    std::vector<tree_entry> tree;
    // Every entry is placed under site/, so the folder being served and the archive linked from it
    // (site.bin) hold the same tree.
    for (const tree_entry& file : fixture()) {
        tree.push_back({"site/" + file.path, file.content});
    }
    make_tree(dir.path(), tree);
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", dir / "site.bin"));
    // The same folder prepared as a build prepares it for developers: its
    // identity answers are the folder's too.
    bool prepared = std::string(QUILLMAR_PREPARE_PATH).size() > 0;
    // The prepare step runs only when the build supplies a program path; an empty path skips every
    // prepared comparison.
    if (prepared) {
        run_result staged =
            run_program({QUILLMAR_PREPARE_PATH, "--keep-maps", "--dot-files", dir / "site", dir / "stage"});
        ASSERT_EQ(staged.exit_status, 0) << staged.err;
        ASSERT_NO_FATAL_FAILURE(link_tree(dir / "stage", dir / "prepared.bin"));
    }
    // Each option set starts a fresh linked server and a fresh dev server, so one set's options
    // never leak into the other's answers.
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
             {"--fallback", "/index.html"}, {"--dot-files", "--header", "X-Operator: yes"}}) {
        SCOPED_TRACE(testing::PrintToString(options));
        int linked_port = 0;
        auto linked = start_serving(dir / "site.bin", options, &linked_port);
        int dev_port = 0;
        auto dev = start_dev(dir / "site", options, &dev_port);
        // Both ports are checked only after both servers have started, so each server is held by
        // its pointer before either assertion can return.
        ASSERT_GT(linked_port, 0);
        ASSERT_GT(dev_port, 0);
        int prepared_port = 0;
        std::unique_ptr<child_process> prepared_server;
        if (prepared) {
            prepared_server = start_serving(dir / "prepared.bin", options, &prepared_port);
            ASSERT_GT(prepared_port, 0);
        }
        // Each request pairs a target with its headers; an empty header string stands for the
        // identity default set on the next lines.
        const std::vector<std::pair<std::string, std::string>> requests = {
            {"/", ""},
            {"/index.html", ""},
            {"/about.html", ""},
            {"/blog", ""},
            {"/blog/", ""},
            {"/blog/post.html", ""},
            {"/docs/guide", ""},
            {"/docs/guide/", ""},
            {"/docs/guide/style.css", ""},
            {"/app.js", ""},
            {"/app.js", "Accept-Encoding: gzip\r\n"},
            {"/app.js.gz", ""},
            {"/app.js.map", ""},
            {"/docs/long.html", ""},
            {"/old?x=1", ""},
            {"/app/route", ""},
            {"/gone/page", ""},
            {"/some/route", ""},
            {"/missing.txt", ""},
            {"/_headers", ""},
            {"/_redirects", ""},
            {"/.hidden/secret.txt", ""},
            {"/.well-known/security.txt", ""},
            {"/blog/%70ost.html", ""},
        };
        for (const auto& request : requests) {
            SCOPED_TRACE(request.first + " " + request.second);
            // Only the one gzip row sends its own Accept-Encoding. Every other row asks for
            // identity, so the archive's precompressed twin is chosen only where the test means it
            // to be.
            std::string headers = request.second.empty() ? "Accept-Encoding: identity\r\n" : request.second;
            answer from_archive = ask(linked_port, request.first, headers);
            answer from_folder = ask(dev_port, request.first, headers);
            // An empty status from the archive would let every comparison below pass on two empty
            // answers, so the reference answer must exist first.
            ASSERT_FALSE(from_archive.status.empty());
            EXPECT_EQ(from_folder.status, from_archive.status);
            EXPECT_EQ(from_folder.body, from_archive.body);
            // A header missing from both answers compares equal. This lets one list cover
            // redirects (Location), the twin (Content-Encoding, Vary) and the _headers rules.
            for (const char* name : {"Content-Type", "ETag", "Location", "Content-Encoding", "Vary", "X-Site",
                                     "X-Frame-Options", "X-Operator"}) {
                EXPECT_EQ(from_folder.value(name), from_archive.value(name)) << name;
            }
            // The documented differences: nothing is kept by the browser, and
            // a document's date is its file's.
            EXPECT_EQ(from_folder.value("Cache-Control"), "no-store");
            // Dates come from the files in dev mode and from the archive otherwise, so only
            // whether a Last-Modified is present is compared.
            EXPECT_EQ(from_folder.value("Last-Modified").empty(), from_archive.value("Last-Modified").empty());
            // Rows with their own headers, here the gzip request, are not compared against the
            // prepared archive, and fewer headers are checked there.
            if (prepared && request.second.empty()) {
                answer from_stage = ask(prepared_port, request.first, headers);
                EXPECT_EQ(from_folder.status, from_stage.status) << "prepared";
                EXPECT_EQ(from_folder.body, from_stage.body) << "prepared";
                for (const char* name : {"Content-Type", "ETag", "Location", "Content-Encoding"}) {
                    EXPECT_EQ(from_folder.value(name), from_stage.value(name)) << name << ", prepared";
                }
            }
        }
    }
}

TEST(dev_serve, TheFirstLineSaysDevModeAndWhetherItIsLoopbackOnly)
{
    temp_dir dir;
    make_tree(dir.path(), {{"site/index.html", "x"}});
    int port = 0;
    std::string line;
    auto server = start_dev(dir / "site", {}, &port, &line);
    // Checks the whole first line, including the loopback-only notice and the chosen port.
    EXPECT_EQ(line, "dev mode: serving the folder " + dir / "site" + " live, on loopback only; listening on "
                    "http://127.0.0.1:" + std::to_string(port) + "/");
    // A folder it cannot read stops it at once.
    run_result missing = child_process({serve_program(), "--dev", dir / "none", "--port", "0"}).wait();
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_NE(missing.err.find(dir / "none"), std::string::npos) << missing.err;
}

TEST(dev_serve, EachChangeIsServedByTheNextRequest)
{
    temp_dir dir;
    make_tree(dir.path(), {{"site/index.html", "one"}, {"site/a.html", "a"}, {"site/old/page.html", "page"}});
    int port = 0;
    auto server = start_dev(dir / "site", {}, &port);
    ASSERT_GT(port, 0);
    answer first = ask(port, "/");
    EXPECT_EQ(first.body, "one");

    // The new content is longer than "one", so a cached length or an unchanged ETag would show up.
    write_file(dir / "site/index.html", "two, longer");
    answer changed = ask(port, "/");
    EXPECT_EQ(changed.body, "two, longer");
    EXPECT_NE(changed.value("ETag"), first.value("ETag"));

    write_file(dir / "site/new.html", "new");
    EXPECT_EQ(ask(port, "/new.html").body, "new");

    // A deleted file must answer 404 at once, not from an older snapshot.
    ASSERT_EQ(std::remove((dir / "site/a.html").c_str()), 0);
    EXPECT_EQ(status_line(ask(port, "/a.html").header), "HTTP/1.1 404 Not Found");

    ASSERT_EQ(std::rename((dir / "site/new.html").c_str(), (dir / "site/renamed.html").c_str()), 0);
    EXPECT_EQ(ask(port, "/renamed.html").body, "new");
    EXPECT_EQ(ask(port, "/new.html").status, "HTTP/1.1 404 Not Found");

    // Renaming a directory moves every file under it: the new path answers and the old path
    // answers 404.
    ASSERT_EQ(std::rename((dir / "site/old").c_str(), (dir / "site/moved").c_str()), 0);
    EXPECT_EQ(ask(port, "/moved/page.html").body, "page");
    EXPECT_EQ(ask(port, "/old/page.html").status, "HTTP/1.1 404 Not Found");

    // An editor's save: a new file renamed over the old one.
    write_file(dir / "site/index.html.tmp", "three");
    // The editor-style save replaces index.html by a rename rather than by rewriting the file in
    // place.
    ASSERT_EQ(std::rename((dir / "site/index.html.tmp").c_str(), (dir / "site/index.html").c_str()), 0);
    EXPECT_EQ(ask(port, "/").body, "three");
}

TEST(dev_serve, AFileBeingWrittenIsServedAsBeforeUntilItIsClosed)
{
    temp_dir dir;
    make_tree(dir.path(), {{"site/index.html", "before"}});
    int port = 0;
    auto server = start_dev(dir / "site", {}, &port);
    ASSERT_GT(port, 0);
    answer before = ask(port, "/");
    ASSERT_EQ(before.body, "before");

    // O_TRUNC empties the existing file, and the descriptor is kept open while only "half" has
    // been written.
    int file = open((dir / "site/index.html").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "half", 4), 4);
    // A new file still being written is not served at all yet.
    int added = open((dir / "site/added.html").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The new file is likewise left open with only part of its content written.
    ASSERT_GE(added, 0);
    ASSERT_EQ(write(added, "par", 3), 3);
    // Another file's change makes a new snapshot meanwhile.
    write_file(dir / "site/other.html", "other");
    // Changing an unrelated file forces a new snapshot while both other files are still open for
    // writing.
    answer other_answer = ask(port, "/other.html");
    EXPECT_EQ(other_answer.body, "other") << other_answer.header;
    answer during = ask(port, "/");
    EXPECT_EQ(during.body, "before");
    // The open file is served from its previous snapshot, with its old body and its old ETag.
    EXPECT_EQ(during.value("ETag"), before.value("ETag"));
    EXPECT_EQ(ask(port, "/added.html").status, "HTTP/1.1 404 Not Found");

    ASSERT_EQ(write(file, " and the rest", 13), 13);
    // Closing each descriptor is what lets the next request serve the full new content of both
    // files.
    ASSERT_EQ(close(file), 0);
    ASSERT_EQ(write(added, "t", 1), 1);
    ASSERT_EQ(close(added), 0);
    answer after = ask(port, "/");
    EXPECT_EQ(after.body, "half and the rest");
    EXPECT_NE(after.value("ETag"), before.value("ETag"));
    EXPECT_EQ(ask(port, "/added.html").body, "part");
}

TEST(dev_serve, NothingOutsideTheFolderIsServed)
{
    temp_dir dir;
    make_tree(dir.path(), {{"site/index.html", "in"}, {"outside.txt", "out"}});
    // One absolute link and one relative link both point outside the folder. A fifo and a
    // 60-character name are problems of another kind that must also be reported.
    ASSERT_EQ(symlink("/etc", (dir / "site/etc").c_str()), 0);
    ASSERT_EQ(symlink("../outside.txt", (dir / "site/out.txt").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "site/pipe").c_str(), 0644), 0);
    const std::string long_name(60, 'n');
    write_file(dir / ("site/" + long_name + ".html"), "long");
    int port = 0;
    auto server = start_dev(dir / "site", {}, &port);
    ASSERT_GT(port, 0);
    // Covers plain, percent-encoded and mixed traversal, links out of the folder, and the fifo.
    for (const char* target : {"/../outside.txt", "/%2e%2e/outside.txt", "/%2e%2e%2foutside.txt", "/etc/passwd",
                               "/etc/hostname", "/out.txt", "/pipe", "/blog/..%2f..%2foutside.txt"}) {
        answer got = ask(port, target);
        // Anything other than a 200 passes, but the body still must not contain the outside file's
        // text or a password file's first field.
        EXPECT_NE(got.status, "HTTP/1.1 200 OK") << target;
        EXPECT_EQ(got.body.find("out"), std::string::npos) << target;
        EXPECT_EQ(got.body.find("root:"), std::string::npos) << target;
    }
    // What the link would refuse is still answered.
    EXPECT_EQ(ask(port, "/" + long_name + ".html").body, "long");
    // Another change makes another snapshot; each problem is told once.
    write_file(dir / "site/index.html", "again");
    // This second snapshot scans the same problem files again; the check below requires each
    // problem to be reported only once.
    EXPECT_EQ(ask(port, "/").body, "again");
    // Stopping the server with SIGTERM lets wait() return the complete stderr.
    server->send_signal(SIGTERM);
    std::string errors = server->wait().err;
    for (const std::string& line : std::vector<std::string>{"/etc: a link that leads outside the folder; left out",
                                    "/out.txt: a link that leads outside the folder; left out",
                                    "/pipe: not a regular file",
                                    "/" + long_name + ".html: longer than 50 characters"}) {
        size_t at = errors.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << errors;
        // A second match searched from just past the first one would mean the problem was reported
        // twice.
        EXPECT_EQ(errors.find(line, at + 1), std::string::npos) << line << "\n" << errors;
    }
}

// The events of a live-reload stream, read off one connection.
class event_stream {
public:
    // Sends the stream request and reads the answer's header up front, so each call to next()
    // reads only the body.
    explicit event_stream(int port) : connection_(port)
    {
        connection_.send_all("GET /.quillmar/live-reload HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
        header = connection_.read_header();
    }

    // The next event as "NAME DATA"; comments and the retry line are
    // skipped, and "" comes when the stream ends.
    std::string next()
    {
        for (;;) {
            size_t end;
            // Events end at a blank line, and chunks are read until one arrives. An empty chunk
            // means the stream ended, even in the middle of an event.
            while ((end = buffered_.find("\n\n")) == std::string::npos) {
                std::string more = read_chunk();
                if (more.empty()) {
                    return "";
                }
                buffered_ += more;
            }
            std::string block = buffered_.substr(0, end);
            // Removes the block together with the two newlines that ended it.
            buffered_.erase(0, end + 2);
            std::string name;
            std::string data;
            size_t at = 0;
            // The <= comparison still parses a last line that has no newline after it; the loop
            // stops when find returns npos.
            while (at <= block.size()) {
                size_t line_end = block.find('\n', at);
                std::string line = block.substr(at, line_end == std::string::npos ? std::string::npos : line_end - at);
                // rfind with position 0 works as a starts-with test.
                if (line.rfind("event: ", 0) == 0) {
                    name = line.substr(7);
                } else if (line.rfind("data: ", 0) == 0) {
                    data = line.substr(6);
                }
                if (line_end == std::string::npos) {
                    break;
                }
                at = line_end + 1;
            }
            // Blocks with no event name, such as the retry line or comments, are dropped and the
            // loop reads on.
            if (!name.empty()) {
                return name + " " + data;
            }
        }
    }

    std::string header;

private:
    // The data of the next chunk of the chunked answer.
    std::string read_chunk()
    {
        // The size line is read one byte at a time up to its newline, so it keeps the trailing
        // carriage return; strtoul stops parsing there.
        std::string size_line;
        for (;;) {
            std::string one = connection_.read_bytes(1);
            if (one.empty()) {
                return "";
            }
            if (one == "\n") {
                break;
            }
            size_line += one;
        }
        // Chunk sizes are hexadecimal, so "1a" means 26 bytes. Size 0 is the last chunk, and
        // unparsable text also yields 0, so both end the stream.
        size_t size = std::strtoul(size_line.c_str(), nullptr, 16);
        if (size == 0) {
            return "";
        }
        std::string data = connection_.read_bytes(size);
        // Discards the CRLF that follows each chunk's data.
        connection_.read_bytes(2);
        return data;
    }

    raw_connection connection_;
    std::string buffered_;
};

TEST(dev_serve, OpenPagesHearOfEachChange)
{
    temp_dir dir;
    make_tree(dir.path(), {{"site/index.html", "<html><head><title>t</title></head><body>one</body></html>"},
                           {"site/site.css", "p {}"},
                           {"site/index.html.gz", "a twin that lacks the script"},
                           {"site/.quillmar/live-reload", "a file the stream shadows"}});
    ASSERT_EQ(symlink("/etc", (dir / "site/etc").c_str()), 0);
    int port = 0;
    // Started without --no-live-reload, so pages get the script and the stream path is answered.
    std::vector<std::string> argv = {serve_program(), "--dev", dir / "site", "--port", "0"};
    auto server = std::make_unique<child_process>(argv);
    std::string line = server->read_line();
    size_t listening = line.find("listening on ");
    port = listening == std::string::npos ? 0 : listening_port(line.substr(listening));
    ASSERT_GT(port, 0) << line;

    // Gzip is accepted, but the twin lacks the script, so the page is served uncompressed with the
    // script injected.
    answer page = ask(port, "/", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(page.value("Content-Encoding"), "");
    const std::string opening = "<script data-quillmar-state=\"";
    size_t script = page.body.find(opening);
    ASSERT_NE(script, std::string::npos) << page.body;
    EXPECT_LT(script, page.body.find("</head>"));
    size_t from = script + opening.size();
    // The state is the attribute's value, from just after the opening quote up to the next quote.
    std::string state = page.body.substr(from, page.body.find('"', from) - from);
    EXPECT_EQ(ask(port, "/site.css").body, "p {}");

    event_stream events(port);
    EXPECT_EQ(status_line(events.header), "HTTP/1.1 200 OK");
    EXPECT_NE(events.header.find("Content-Type: text/event-stream"), std::string::npos) << events.header;
    // The stream's first event carries the same state as the page just served. Reports follow,
    // with the /etc link first and then the file the stream path shadows.
    EXPECT_EQ(events.next(), "hello " + state);
    const std::string reported = "report quillmar-serve: " + dir / "site" + ": ";
    EXPECT_EQ(events.next().rfind(reported + "/etc: a link", 0), 0u);
    EXPECT_EQ(events.next(),
              reported + "/.quillmar/live-reload: the path of the live-reload stream; not served in dev mode");

    // No request is needed for the pages to hear of a change.
    write_file(dir / "site/site.css", "p { color: red }");
    // A change to a stylesheet alone sends a css event, with no request needed to trigger it.
    std::string swapped = events.next();
    EXPECT_EQ(swapped.rfind("css ", 0), 0u) << swapped;
    write_file(dir / "site/index.html", "<p>two</p>");
    std::string reloaded = events.next();
    EXPECT_EQ(reloaded.rfind("reload ", 0), 0u) << reloaded;
    answer again = ask(port, "/");
    // The 7 characters of "reload " are cut off; the rest is the new state, which the next page
    // must carry.
    EXPECT_NE(again.body.find("data-quillmar-state=\"" + reloaded.substr(7) + "\""), std::string::npos) << again.body;
    EXPECT_NE(again.body.find("<p>two</p>"), std::string::npos);

    // A stop ends the open streams rather than waiting for them.
    server->send_signal(SIGTERM);
    // After SIGTERM the stream must end on its own; the loop only drains events until next()
    // returns "".
    while (!events.next().empty()) {
    }
    run_result ended = server->wait();
    // A stop by SIGTERM exits with status 0, and the shadowed-path report appears on stderr as
    // well as on the stream.
    EXPECT_EQ(ended.exit_status, 0);
    EXPECT_NE(ended.err.find("/.quillmar/live-reload: the path of the live-reload stream"), std::string::npos)
        << ended.err;
}

} // namespace
