/*
 * Supports tests that run the real server. A fixed set of documents is written into a folder and
 * linked into an archive. The server starts as a child process on port 0, and the port it picked
 * is read from its first output line. Tests then talk to it through httplib clients, which send
 * targets unchanged, or through raw loopback sockets. A raw_connection keeps any bytes read past a
 * header in pending_, so read_header must come before read_bytes for the same answer, and
 * closed_by_server reports false while any such bytes remain.
 */
#include "served_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace {

// Used as both the receive and the send timeout of each raw socket, so a stalled server makes recv
// or send fail instead of blocking the test.
constexpr int GIVE_UP_SECONDS = 60;

} // namespace

const std::vector<site_document>& site_documents()
{
    // Built once on first call and shared by every test. file is the on-disk name and request_path
    // the same name as sent, so "100%.css" is asked for as "/100%25.css".
    static const std::vector<site_document> documents = {
        {"index.html", "/index.html", "text/html", "<!DOCTYPE html>\n<p>home</p>\n"},
        {"css/site.css", "/css/site.css", "text/css", "h1 { color: rgb(45, 91, 138) }\n"},
        {"js/app.js", "/js/app.js", "text/javascript", "document.title = 'app';\n"},
        {"img/logo.gif", "/img/logo.gif", "image/gif", "GIF89a" + pattern(488, 3)},
        {"img/old.bmp", "/img/old.bmp", "image/bmp", "BM" + pattern(1078, 4)},
        {"docs/about.htm", "/docs/about.htm", "text/html", "<p>about</p>\n"},
        {"feed.xml", "/feed.xml", "application/xml", "<feed/>\n"},
        {"notes.txt", "/notes.txt", "text/plain; charset=utf-8", "not a known type\n"},
        // Not a whole number of 64 KiB read chunks.
        {"big.bin", "/big.bin", "application/octet-stream", pattern(300001, 5)},
        {"empty.html", "/empty.html", "text/html", ""},
        {"with space.html", "/with%20space.html", "text/html", "<p>space</p>\n"},
        {"100%.css", "/100%25.css", "text/css", "p { }\n"},
        {"why?.html", "/why%3F.html", "text/html", "<p>question</p>\n"},
        {"caf\xc3\xa9.html", "/caf%C3%A9.html", "text/html", "<p>utf-8</p>\n"},
    };
    return documents;
}

std::string serve_program()
{
    // A Windows build runs through a script that starts it under Wine.
    const char* configured = std::getenv("QUILLMAR_SERVE");
    // An empty variable counts as unset and falls back to the built-in path.
    return configured != nullptr && *configured != '\0' ? configured : QUILLMAR_SERVE_PATH;
}

// Example: CLIENT - - [T] "GET /a HTTP/1.1" 200 12 "-" "x" yields the request "GET /a", the status
// "200" and the bytes "12", giving "GET /a 200 12".
std::string request_in_log_line(const std::string& line)
{
    // CLIENT - - [TIME] "METHOD TARGET PROTOCOL" STATUS BYTES "REFERER" "AGENT"
    size_t open = line.find("] \"");
    // The closing quote is searched for only after the opening one, so a quote earlier in the line
    // cannot end the request.
    size_t close = open == std::string::npos ? open : line.find("\" ", open + 3);
    if (close == std::string::npos) {
        return line;
    }
    std::string request = line.substr(open + 3, close - open - 3);
    // This drops the protocol; with no space, rfind gives npos and the whole request is kept.
    request = request.substr(0, request.rfind(' '));
    size_t status_end = line.find(' ', close + 2);
    size_t bytes_end = status_end == std::string::npos ? status_end : line.find(' ', status_end + 1);
    if (bytes_end == std::string::npos) {
        return line;
    }
    std::string bytes = line.substr(status_end + 1, bytes_end - status_end - 1);
    return request + " " + line.substr(close + 2, status_end - close - 2) + " " + (bytes == "-" ? "0" : bytes);
}

std::string status_line(const std::string& answer)
{
    // With no CRLF, the whole answer is returned.
    return answer.substr(0, answer.find("\r\n"));
}

std::string raw_answer::value(const std::string& name) const
{
    // Requiring a leading CRLF means the status line is never matched; the match is
    // case-sensitive, and only the first such line counts.
    size_t at = header.find("\r\n" + name + ": ");
    if (at == std::string::npos) {
        return "";
    }
    // Adding 4 skips the CRLF and ": ". If the last line has no CRLF, find gives npos and the
    // value runs to the end.
    at += name.size() + 4;
    return header.substr(at, header.find("\r\n", at) - at);
}

raw_answer raw_request(int port, const std::string& method, const std::string& target, const std::string& headers)
{
    raw_connection connection(port);
    raw_answer answer;
    // headers must end each of its lines with CRLF itself, because only one more CRLF closes the
    // header. On failure the answer stays empty, status included.
    if (!connection.connected() ||
        !connection.send_all(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n")) {
        return answer;
    }
    answer.header = connection.read_header();
    answer.status = status_line(answer.header);
    std::string length = answer.value("Content-Length");
    // A HEAD answer's Content-Length describes a body that is never sent. With no Content-Length
    // the body stays empty, since chunked bodies are not read.
    if (method != "HEAD" && !length.empty()) {
        answer.body = connection.read_bytes(std::strtoull(length.c_str(), nullptr, 10));
    }
    return answer;
}

std::unique_ptr<raw_connection> begin_download(int port, const std::string& expected)
{
    // The 4096-byte receive buffer keeps the server's sends backed up while the caller holds the
    // connection unread.
    auto download = std::make_unique<raw_connection>(port, 4096);
    // These checks are non-fatal, so the connection is still returned when one fails.
    EXPECT_TRUE(download->send_all("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(status_line(download->read_header()), "HTTP/1.1 200 OK");
    EXPECT_EQ(download->read_bytes(1000), expected.substr(0, 1000));
    return download;
}

int listening_port(const std::string& line)
{
    const std::string prefix = "listening on http://127.0.0.1:";
    if (line.compare(0, prefix.size(), prefix) != 0 || line.size() < prefix.size() + 2 || line.back() != '/') {
        return 0;
    }
    std::string digits = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return std::atoi(digits.c_str());
}

std::unique_ptr<child_process> start_serving(const std::string& target, const std::vector<std::string>& extra,
                                             int* port)
{
    // Port 0 lets the server choose a free port.
    std::vector<std::string> argv = {serve_program(), target, "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto server = std::make_unique<child_process>(argv);
    // This blocks until the server writes its first line.
    std::string first_line = server->read_line();
    *port = listening_port(first_line);
    if (*port == 0) {
        // The kill makes the wait() below return at once, so its stderr can go into the failure
        // message. The server is still returned, and the caller checks port.
        server->send_signal(SIGKILL);
        ADD_FAILURE() << "first line: " << first_line << "\n" << server->wait().err;
    }
    return server;
}

void served_site::SetUp()
{
    std::vector<tree_entry> tree;
    for (const site_document& document : site_documents()) {
        tree.push_back({"site/" + document.file, document.bytes});
    }
    make_tree(dir.path(), tree);
    // If linking failed, SetUp stops here instead of starting a server with no archive.
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "site", dir / "site.bin"));
    // A short timeout, so that idle connections close within the test.
    server = start_serving(dir / "site.bin", {"--timeout", "2"}, &port);
    ASSERT_GT(port, 0);
}

std::unique_ptr<httplib::Client> served_site::client() const
{
    auto connection = std::make_unique<httplib::Client>("127.0.0.1", port);
    // Without this, already-encoded paths such as "/100%25.css" would be encoded a second time.
    connection->set_url_encode(false);
    return connection;
}

raw_connection::raw_connection(int port, int receive_buffer)
{
    socket_ = socket(AF_INET, SOCK_STREAM, 0);
    if (socket_ < 0) {
        // A failed socket leaves socket_ at -1, so connected() is false.
        return;
    }
    timeval give_up = {GIVE_UP_SECONDS, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &give_up, sizeof give_up);
    setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &give_up, sizeof give_up);
    // This is set before connect.
    if (receive_buffer > 0) {
        setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A refused connection also ends with socket_ at -1.
        close(socket_);
        socket_ = -1;
    }
}

raw_connection::~raw_connection()
{
    if (socket_ >= 0) {
        close(socket_);
    }
}

bool raw_connection::send_all(const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process.
        ssize_t wrote = send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        sent += static_cast<size_t>(wrote);
    }
    return true;
}

std::string raw_connection::read_header()
{
    // The search starts from bytes left over by earlier reads, for example a second pipelined
    // answer.
    std::string answer = std::move(pending_);
    pending_.clear();
    size_t end;
    while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
        char buffer[4096];
        ssize_t got = recv(socket_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return answer;
        }
        answer.append(buffer, static_cast<size_t>(got));
    }
    // The start of the body, read along with the header, is kept for read_bytes.
    pending_ = answer.substr(end + 4);
    return answer.substr(0, end + 4);
}

std::string raw_connection::read_bytes(size_t size)
{
    // Bytes left in pending_ are used first, and only the rest comes from the socket.
    std::string bytes = pending_.substr(0, size);
    pending_.erase(0, bytes.size());
    while (bytes.size() < size) {
        char buffer[65536];
        // Each recv asks for no more than is still missing and no more than fits in the buffer.
        size_t want = size - bytes.size() < sizeof buffer ? size - bytes.size() : sizeof buffer;
        ssize_t got = recv(socket_, buffer, want, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

bool raw_connection::closed_by_server()
{
    // Bytes still waiting mean the server sent more, so it has not closed.
    if (!pending_.empty()) {
        return false;
    }
    for (;;) {
        char byte;
        ssize_t got = recv(socket_, &byte, 1, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // 0 is an orderly close and ECONNRESET a reset. A timeout or an arriving byte gives false,
        // and that byte is used up.
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }
}
