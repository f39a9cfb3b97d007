#pragma once

// A tree linked by the real quillmar-link and served by the real
// quillmar-serve on a free loopback port.

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "support/run_linker.h"
#include "support/temp_tree.h"

// One file of the served tree, and how a client asks for it.
struct site_document {
    std::string file;         // below the linked folder
    std::string request_path; // percent-encoded where the name needs it
    std::string content_type; // as served
    std::string bytes;
};

// Every content type, a document spanning several read chunks, one of 0
// bytes, and names that only reach the server percent-encoded.
const std::vector<site_document>& site_documents();

std::string request_in_log_line(const std::string& line);

class served_site : public testing::Test {
protected:
    temp_dir dir;
    std::unique_ptr<child_process> server;
    int port = 0;

    void SetUp() override;

    // A client that sends targets exactly as given.
    std::unique_ptr<httplib::Client> client() const;

    // The server's next request line (it writes one per answered request),
    // cut down to what most tests check: "METHOD TARGET STATUS BYTES".
    std::string next_log_line() { return request_in_log_line(server->read_line()); }
};

std::string serve_program();

// "METHOD TARGET STATUS BYTES" from a line of the combined log format (bytes
// 0 where the log says "-"); the line itself when it is not one.
std::string request_in_log_line(const std::string& line);

// A TCP connection to the server on loopback, for what HTTP clients do not
// send and for clients that are slow on purpose. Every wait gives up after a
// minute, so a server that neither answers nor closes fails the test instead
// of hanging it.
class raw_connection {
public:
    // receive_buffer > 0 shrinks the socket's buffer, for a reader that
    // keeps an answer in progress.
    explicit raw_connection(int port, int receive_buffer = 0);
    ~raw_connection();
    raw_connection(const raw_connection&) = delete;
    raw_connection& operator=(const raw_connection&) = delete;

    bool connected() const { return socket_ >= 0; }
    // False when not every byte went out (the server may close early).
    bool send_all(const std::string& bytes);
    // What comes back up to the end of an answer's header (included), or all
    // that came before the server closed or the wait ran out.
    std::string read_header();
    // Up to size more bytes; fewer when the server closed.
    std::string read_bytes(size_t size);
    // Whether the server closes the connection (rather than the wait running
    // out or more bytes coming).
    bool closed_by_server();

private:
    int socket_ = -1;
    std::string pending_; // read past a header
};

// A server for target on a free port, with extra arguments; fails the test
// when it does not start. Sets port.
std::unique_ptr<child_process> start_serving(const std::string& target, const std::vector<std::string>& extra,
                                             int* port);

// The first line of an answer, without its line end.
std::string status_line(const std::string& answer);

// An answer read off a raw connection, so that the request carries exactly
// the headers given (HTTP clients add an Accept-Encoding of their own).
struct raw_answer {
    std::string status; // the status line
    std::string header;
    std::string body;

    // The value of a header line, or "" without one.
    std::string value(const std::string& name) const;
};

// One request sent exactly as written (target included) on a connection of
// its own; the body is read by its Content-Length, except for HEAD.
raw_answer raw_request(int port, const std::string& method, const std::string& target, const std::string& headers);

// A download of /big.bin that has begun (its header and first 1000 bytes,
// which must be expected's, are in) and is held up by a reader with a small
// buffer, so that its answer stays in progress.
std::unique_ptr<raw_connection> begin_download(int port, const std::string& expected);

// The port named by a first line "listening on http://127.0.0.1:PORT/", or 0.
int listening_port(const std::string& line);
