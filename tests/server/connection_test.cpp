// How the server treats connections: many idle or slow ones, bursts, errors
// that end a connection, a target cut short, and a stop while answers are
// still going out. Raw sockets, so that the clients can misbehave on purpose.

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "served_site.h"

namespace {

const std::string GET_INDEX = "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";

void expect_index_served(int port, const std::string& bytes = site_documents().front().bytes)
{
    httplib::Client connection("127.0.0.1", port);
    httplib::Result fetched = connection.Get("/index.html");
    ASSERT_TRUE(fetched) << httplib::to_string(fetched.error());
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(fetched->body, bytes);
}

TEST_F(served_site, IdleAndSlowClientsDoNotHoldUpOthers)
{
    constexpr int IDLE = 300;
    constexpr int SLOW = 64;
    std::vector<std::unique_ptr<raw_connection>> idle;
    for (int i = 0; i < IDLE; ++i) {
        idle.push_back(std::make_unique<raw_connection>(port));
        ASSERT_TRUE(idle.back()->connected());
    }
    // Each has sent the start of a header and will never finish it.
    std::vector<std::unique_ptr<raw_connection>> slow;
    for (int i = 0; i < SLOW; ++i) {
        slow.push_back(std::make_unique<raw_connection>(port));
        ASSERT_TRUE(slow.back()->send_all("GET /index.html HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    }
    for (int i = 0; i < 20; ++i) {
        expect_index_served(port);
    }
    // The server ends connections that stay silent past the timeout.
    EXPECT_TRUE(idle.front()->closed_by_server());
    EXPECT_TRUE(slow.front()->closed_by_server());
}

// A byte every fifth of a second is never silence, yet the whole request,
// header and body, must arrive within the timeout (2 s here).
TEST_F(served_site, EndsAConnectionWhoseRequestTricklesPastTheTimeout)
{
    struct row {
        const char* start;
        const char* part; // what comes slowly
    };
    for (const row& case_ : {row{"GET /index.html HTTP/1.1\r\nHost: x\r\nX-Slow: ", "header"},
                             row{"GET /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "body"}}) {
        SCOPED_TRACE(case_.part);
        raw_connection trickling(port);
        ASSERT_TRUE(trickling.send_all(case_.start));
        constexpr int MOST_BYTES = 150; // 30 s
        int sent = 0;
        while (sent < MOST_BYTES && trickling.send_all("a")) {
            ++sent;
            usleep(200000);
        }
        EXPECT_LT(sent, MOST_BYTES) << "the server still took " << case_.part << " bytes after 30 s";
        EXPECT_TRUE(trickling.closed_by_server());
        expect_index_served(port);
    }
}

TEST_F(served_site, AnswersABurstOfNewConnections)
{
    constexpr int BURST = 400;
    std::vector<std::unique_ptr<raw_connection>> burst;
    for (int i = 0; i < BURST; ++i) {
        burst.push_back(std::make_unique<raw_connection>(port));
        ASSERT_TRUE(burst.back()->connected()) << "connection " << i;
        ASSERT_TRUE(burst.back()->send_all(GET_INDEX));
    }
    int answered = 0;
    for (const auto& connection : burst) {
        answered += status_line(connection->read_header()) == "HTTP/1.1 200 OK";
    }
    EXPECT_EQ(answered, BURST);
}

// Past --max-connections a new connection is closed at once rather than
// kept waiting for a place: the held ones are all still open when it is.
TEST(serve_limits, AConnectionBeyondTheLimitIsClosedAtOnce)
{
    temp_dir dir;
    make_tree(dir.path(), {{"site/index.html", "<p>hi</p>"}});
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", dir / "site.bin"));
    int port = 0;
    auto server = start_serving(dir / "site.bin", {"--max-connections", "2"}, &port);
    ASSERT_GT(port, 0);
    auto served = [](raw_connection& connection) {
        return connection.send_all(GET_INDEX) && status_line(connection.read_header()) == "HTTP/1.1 200 OK" &&
               connection.read_bytes(9) == "<p>hi</p>";
    };
    std::vector<std::unique_ptr<raw_connection>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<raw_connection>(port));
        ASSERT_TRUE(served(*held.back()));
    }
    raw_connection beyond(port);
    beyond.send_all(GET_INDEX);
    EXPECT_TRUE(beyond.closed_by_server());
    for (const auto& connection : held) {
        EXPECT_TRUE(served(*connection));
    }
    // Once one is gone, its place is free again (as soon as the server has
    // seen the close).
    held.pop_back();
    bool admitted = false;
    for (int attempt = 0; attempt < 600 && !admitted; ++attempt) {
        raw_connection next(port);
        admitted = served(next);
        if (!admitted) {
            usleep(50000);
        }
    }
    EXPECT_TRUE(admitted);
}

// The server's resident memory in KiB, from /proc.
long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// Connections kept open after an answer hold their whole buffers (900 of
// them over 30 MiB); once they close, the server is back within a few MiB
// of where it started, however long it takes to see the closes.
TEST(serve_limits, GivesBackTheMemoryOfABurstOfConnections)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator holds freed memory back on purpose";
#endif
    temp_dir dir;
    make_tree(dir.path(), {{"site/index.html", "<p>hi</p>"}});
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", dir / "site.bin"));
    int port = 0;
    auto server = start_serving(dir / "site.bin", {"--log", dir / "access.log"}, &port);
    ASSERT_GT(port, 0);
    constexpr long BURST = 900;
    constexpr long ALLOWED_KIB = 8 * 1024;
    long before = resident_kib(server->pid());
    {
        std::vector<std::unique_ptr<raw_connection>> burst;
        for (long i = 0; i < BURST; ++i) {
            burst.push_back(std::make_unique<raw_connection>(port));
            ASSERT_TRUE(burst.back()->send_all(GET_INDEX)) << "connection " << i;
        }
        for (const auto& connection : burst) {
            ASSERT_EQ(status_line(connection->read_header()), "HTTP/1.1 200 OK");
            ASSERT_EQ(connection->read_bytes(9), "<p>hi</p>");
        }
        EXPECT_GT(resident_kib(server->pid()), before + BURST * 32);
    }
    long after = resident_kib(server->pid());
    for (int attempt = 0; attempt < 600 && after > before + ALLOWED_KIB; ++attempt) {
        usleep(50000);
        after = resident_kib(server->pid());
    }
    EXPECT_LE(after, before + ALLOWED_KIB) << before << " KiB before the burst";
}

// After an error the rest of the stream cannot be trusted to start a request.
TEST_F(served_site, ClosesTheConnectionAfterABadRequest)
{
    raw_connection connection(port);
    ASSERT_TRUE(connection.send_all("GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n" + GET_INDEX));
    std::string answer = connection.read_header();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(served_site, KeepsAConnectionAliveForTheNextRequest)
{
    raw_connection connection(port);
    const std::string& index = site_documents().front().bytes;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(connection.send_all(GET_INDEX));
        std::string answer = connection.read_header();
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
        EXPECT_EQ(connection.read_bytes(index.size()), index);
    }
}

// Requests that the header alone decides: each gets its answer and a log
// line, and the connection ends when its framing cannot be trusted or a body
// it announced is refused (that body is not even sent here: the answer must
// not wait for it).
TEST_F(served_site, AnswersFromTheHeaderAloneAndLogsIt)
{
    struct row {
        std::string request;
        const char* status_line;
        bool closes;
        const char* log_line;
    };
    const std::vector<row> rows = {
        // The engine refuses a request without Host before the method is handed
        // over: the line shows the target alone.
        {"GET /index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true, "- /index.html 400 0"},
        {"GET /index.html HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request", true,
         "GET /index.html 400 0"},
        {"POST /index.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", true, "- /index.html 400 0"},
        {"POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true,
         "POST /index.html 405 0"},
        {"PUT /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", "HTTP/1.1 413 Content Too Large",
         true, "PUT /index.html 413 0"},
        {"BREW /index.html HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501 Not Implemented", false, "BREW /index.html 501 0"},
        {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content", false, "OPTIONS * 204 0"},
        // Answers libmicrohttpd gives itself, before it has read a target.
        {"GET /index.html HTTP/7.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", true, "- - 505 0"},
        {"GET /index.html\r\n\r\n", "HTTP/1.1 400 Bad Request", true, "- - 400 0"},
        // Framing that one reader could take differently from another, so
        // that a second request hides in the first one's body: refused, and
        // the connection ends with one answer.
        {"GET /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 34\r\n\r\n",
         "HTTP/1.1 400 Bad Request", true, "GET /index.html 400 0"},
        {"GET /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request",
         true, "- /index.html 400 0"},
        {"GET /index.html HTTP/1.1\r\nHost: x\r\nContent-Length : 34\r\n\r\n", "HTTP/1.1 400 Bad Request", true,
         "- /index.html 400 0"},
        {"GET /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding:\r\n chunked\r\n\r\n",
         "HTTP/1.1 400 Bad Request", true, "- /index.html 400 0"},
        {"GET /index.html HTTP/1.1\r\nHost: x\r\nX-Note: a\rb\r\n\r\n", "HTTP/1.1 400 Bad Request", true,
         "- /index.html 400 0"},
        {"GET /index.html HTTP/1.1\r\nHost: a b/c@d\r\n\r\n", "HTTP/1.1 400 Bad Request", true,
         "GET /index.html 400 0"},
        {"GET\t/index.html\tHTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", true, "- - 400 0"},
        // A transfer coding other than chunked alone is one this server
        // does not implement.
        {"GET /index.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented",
         true, "- /index.html 501 0"},
        {"POST /index.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 501 Not Implemented", true, "- /index.html 501 0"},
        {"GET /index.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + GET_INDEX,
         "HTTP/1.1 501 Not Implemented", true, "- /index.html 501 0"},
        {"GET /index.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n", "HTTP/1.1 501 Not Implemented", true,
         "- /index.html 501 0"},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.request);
        raw_connection connection(port);
        ASSERT_TRUE(connection.send_all(case_.request));
        std::string answer = connection.read_header();
        EXPECT_EQ(status_line(answer), case_.status_line);
        if (case_.closes) {
            // libmicrohttpd's own answers have a body; no second answer follows.
            std::string rest = connection.read_bytes(1 << 16);
            EXPECT_EQ(rest.find("\nHTTP/1."), std::string::npos) << rest;
            EXPECT_TRUE(connection.closed_by_server());
        } else {
            ASSERT_TRUE(connection.send_all(GET_INDEX));
            EXPECT_EQ(status_line(connection.read_header()), "HTTP/1.1 200 OK");
        }
        EXPECT_EQ(next_log_line(), case_.log_line);
        if (!case_.closes) {
            next_log_line();
        }
    }
}

// A body refused with 413 before it was read is still coming when the
// answer goes out: the client must get the answer, not a reset. A chunked
// body announces no length: it is refused once it passes 64 KiB, and the
// client still gets the 413 the log shows.
TEST_F(served_site, AClientSendingALongBodyGetsIts413)
{
    std::string chunk(16 << 10, 'u');
    std::string chunked;
    for (int i = 0; i < 64; ++i) {
        chunked += "4000\r\n" + chunk + "\r\n";
    }
    chunked += "0\r\n\r\n";
    struct row {
        std::string header;
        std::string body;
        const char* log_line;
    };
    const std::vector<row> rows = {
        {"POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", std::string(1 << 20, 'u'),
         "POST /index.html 413 0"},
        {"GET /index.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunked,
         "GET /index.html 413 0"},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.header);
        raw_connection connection(port);
        ASSERT_TRUE(connection.send_all(case_.header));
        connection.send_all(case_.body);
        std::string answer = connection.read_header();
        EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Content Too Large");
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
        EXPECT_TRUE(connection.closed_by_server());
        EXPECT_EQ(next_log_line(), case_.log_line);
        expect_index_served(port);
        next_log_line();
    }
}

TEST_F(served_site, AnswersAnAbsoluteUrlByItsPath)
{
    raw_connection connection(port);
    ASSERT_TRUE(connection.send_all("GET http://example.org/css/site.css?v=1 HTTP/1.1\r\nHost: example.org\r\n\r\n"));
    EXPECT_EQ(status_line(connection.read_header()), "HTTP/1.1 200 OK");
    EXPECT_EQ(next_log_line().rfind("GET http://example.org/css/site.css?v=1 200 ", 0), 0u);
}

// Standard output is a pipe that nobody reads: once it is full, lines are
// dropped and counted, and answers go on. Reading again brings the count.
TEST_F(served_site, AStalledLogNeitherBlocksAnswersNorLosesTheCount)
{
    // Long lines, so that they fill the pipe and the writer's buffer.
    constexpr int REQUESTS = 4000;
    const std::string target = "/index.html?" + std::string(180, 'q');
    auto connection = client();
    connection->set_keep_alive(true);
    int answered = 0;
    for (int i = 0; i < REQUESTS; ++i) {
        httplib::Result fetched = connection->Get(target, {{"User-Agent", std::string(180, 'u')}});
        answered += fetched && fetched->status == 200;
    }
    EXPECT_EQ(answered, REQUESTS);
    server->send_signal(SIGTERM);
    run_result stopped = server->wait();
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    int logged = 0;
    unsigned long long dropped = 0;
    for (const std::string& line : stopped.lines()) {
        logged += request_in_log_line(line).rfind("GET /index.html?", 0) == 0;
        if (line.rfind("quillmar-serve: ", 0) == 0) {
            EXPECT_NE(line.find(" log lines dropped while the log output was stalled"), std::string::npos) << line;
            dropped += std::stoull(line.substr(16));
        }
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(logged + dropped, static_cast<unsigned long long>(REQUESTS));
}

TEST(serve_log, GoesToTheLogFileAndMovesToANewOneOnSigusr1)
{
    temp_dir dir;
    make_tree(dir.path(), {{"site/index.html", "<p>hi</p>"}});
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", dir / "site.bin"));
    int port = 0;
    auto server = start_serving(dir / "site.bin", {"--log", dir / "access.log"}, &port);
    ASSERT_GT(port, 0);
    expect_index_served(port, "<p>hi</p>");
    // The line leaves through the writer thread, a moment after the answer.
    for (int attempt = 0; attempt < 600 && read_file(dir / "access.log").empty(); ++attempt) {
        usleep(50000);
    }
    ASSERT_EQ(rename((dir / "access.log").c_str(), (dir / "access.log.1").c_str()), 0);
    server->send_signal(SIGUSR1);
    // Until the reopen, lines still go to the moved file.
    bool reopened = false;
    for (int attempt = 0; attempt < 600 && !reopened; ++attempt) {
        expect_index_served(port, "<p>hi</p>");
        // Missing until the reopen makes it.
        reopened = access((dir / "access.log").c_str(), F_OK) == 0 &&
                   read_file(dir / "access.log").find("\"GET /index.html HTTP/1.1\" 200 9 ") != std::string::npos;
        usleep(50000);
    }
    EXPECT_TRUE(reopened);
    // A reopen that fails keeps the file it had.
    ASSERT_EQ(rename((dir / "access.log").c_str(), (dir / "access.log.2").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "access.log").c_str(), 0755), 0);
    server->send_signal(SIGUSR1);
    server->send_signal(SIGTERM);
    run_result stopped = server->wait();
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "listening on http://127.0.0.1:" + std::to_string(port) + "/\n");
    std::string moved = read_file(dir / "access.log.1");
    EXPECT_EQ(request_in_log_line(moved.substr(0, moved.find('\n'))), "GET /index.html 200 9");
    EXPECT_NE(stopped.err.find("access.log: cannot open: Is a directory; still logging to the file it had"),
              std::string::npos)
        << stopped.err;
}

// A document larger than what the socket buffers on both sides hold, so
// that its answer is still going out when the signal comes.
class stopping_server : public testing::Test {
protected:
    temp_dir dir;
    std::string big = pattern(24 << 20, 7);
    std::unique_ptr<child_process> server;
    int port = 0;

    void start(const std::vector<std::string>& extra)
    {
        make_tree(dir.path(), {{"site/big.bin", big}, {"site/index.html", "<p>hi</p>"}});
        ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", dir / "site.bin"));
        server = start_serving(dir / "site.bin", extra, &port);
        ASSERT_GT(port, 0);
    }

    // New connections are refused once a stop signal has been handled. The
    // first attempts may come before that, so it tries until refused, for
    // at most half a minute.
    bool refuses_new_connections()
    {
        for (int attempt = 0; attempt < 3000; ++attempt) {
            raw_connection late(port);
            if (!late.connected() || (late.send_all(GET_INDEX) && late.read_header().empty())) {
                return true;
            }
            usleep(10000);
        }
        return false;
    }

    // A download that has begun: the header and the first bytes are in.
    std::unique_ptr<raw_connection> begin_download() { return ::begin_download(port, big); }
};

// A client may pause reading a download for longer than the request
// timeout; only the send timeout ends it.
TEST_F(stopping_server, APausedDownloadFinishesWithinTheSendTimeout)
{
    ASSERT_NO_FATAL_FAILURE(start({"--timeout", "1", "--send-timeout", "60"}));
    auto download = begin_download();
    sleep(3);
    EXPECT_TRUE(download->read_bytes(big.size() - 1000) == big.substr(1000));
}

TEST_F(stopping_server, ADownloadPausedPastTheSendTimeoutIsEnded)
{
    ASSERT_NO_FATAL_FAILURE(start({"--timeout", "60", "--send-timeout", "1"}));
    auto download = begin_download();
    sleep(4);
    EXPECT_LT(download->read_bytes(big.size()).size(), big.size() - 1000);
}

TEST_F(stopping_server, LongDownloadsDoNotHoldUpOthers)
{
    ASSERT_NO_FATAL_FAILURE(start({}));
    std::vector<std::unique_ptr<raw_connection>> downloads;
    for (int i = 0; i < 64; ++i) {
        downloads.push_back(begin_download());
    }
    expect_index_served(port, "<p>hi</p>");
}

TEST_F(stopping_server, StopLetsAnswersInProgressFinishAndRefusesNewConnections)
{
    ASSERT_NO_FATAL_FAILURE(start({}));
    auto download = begin_download();
    server->send_signal(SIGTERM);
    EXPECT_TRUE(refuses_new_connections());
    EXPECT_TRUE(download->read_bytes(big.size() - 1000) == big.substr(1000));
    run_result stopped = server->wait();
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("\"GET /big.bin HTTP/1.1\" 200 " + std::to_string(big.size()) + " "),
              std::string::npos)
        << stopped.out;
}

TEST_F(stopping_server, ASecondSignalEndsAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(start({"--drain", "3600"}));
    auto download = begin_download();
    server->send_signal(SIGTERM);
    // Two signals sent at once could arrive as one.
    ASSERT_TRUE(refuses_new_connections());
    server->send_signal(SIGTERM);
    run_result stopped = server->wait();
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    EXPECT_LT(download->read_bytes(big.size()).size(), big.size() - 1000);
}

TEST_F(stopping_server, TheDrainEndsAndTheLogSaysTheClientGotPartOfTheAnswer)
{
    ASSERT_NO_FATAL_FAILURE(start({"--drain", "1"}));
    auto download = begin_download();
    server->send_signal(SIGINT);
    run_result stopped = server->wait();
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    std::vector<std::string> lines = stopped.lines();
    ASSERT_EQ(lines.size(), 2u) << stopped.out;
    const std::string prefix = "GET /big.bin 200 ";
    std::string request = request_in_log_line(lines[1]);
    ASSERT_EQ(request.rfind(prefix, 0), 0u) << lines[1];
    unsigned long long sent = std::stoull(request.substr(prefix.size()));
    EXPECT_GE(sent, 1000u);
    EXPECT_LT(sent, big.size());
}

} // namespace
