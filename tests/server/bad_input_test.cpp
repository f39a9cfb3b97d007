// Bytes no HTTP client would send, written straight to the server's socket:
// it must answer or close, and go on serving the next connection.

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "served_site.h"

namespace {

struct raw_exchange {
    std::string answer;
    bool ended = false; // a whole header came back or the server closed, before the wait ran out
};

// Sends bytes on a new connection and collects what comes back, up to the
// end of an answer's header or until the server closes. Every answer
// expected here has an empty body. The server may close while bytes are
// still being sent, which is fine.
raw_exchange exchange_raw(int port, const std::string& bytes)
{
    raw_exchange result;
    raw_connection connection(port);
    if (!connection.connected()) {
        ADD_FAILURE() << "cannot connect to port " << port;
        return result;
    }
    connection.send_all(bytes);
    result.answer = connection.read_header();
    result.ended = !result.answer.empty() || connection.closed_by_server();
    return result;
}

std::string binary_garbage(size_t size)
{
    std::string bytes(size, '\0');
    uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string repeated(const std::string& text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

struct bad_input {
    const char* name;
    std::string bytes;
    const char* answer; // the status line it must get; null: any 4xx (or 505) answer, or none
};

std::vector<bad_input> bad_inputs()
{
    const std::string host = " HTTP/1.1\r\nHost: x\r\n\r\n";
    return {
        // Dot-segments never climb above the root.
        {"dot-dot", "GET /../index.html" + host, "HTTP/1.1 200 OK"},
        {"dot-dot below a folder", "GET /css/../../etc/passwd" + host, "HTTP/1.1 404 Not Found"},
        {"encoded dot-dot", "GET /%2e%2e/%2E%2E/etc/passwd" + host, "HTTP/1.1 404 Not Found"},
        {"encoded slash and dot-dot", "GET /css%2f..%2fsite.css" + host, "HTTP/1.1 404 Not Found"},
        {"very long request line", "GET /" + std::string(100000, 'a') + host, "HTTP/1.1 414 URI Too Long"},
        // Request headers are bounded at about 36 KiB, however they are made up.
        {"header line over 36 KiB", "GET /index.html HTTP/1.1\r\nX-Long: " + std::string(37000, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"header line of 1 MiB", "GET /index.html HTTP/1.1\r\nX-Long: " + std::string(1 << 20, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"many short header lines", "GET /index.html HTTP/1.1\r\n" + repeated("X-Many: b\r\n", 5000) + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"binary garbage", binary_garbage(8192), nullptr},
        {"TLS greeting", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + binary_garbage(500), nullptr},
        {"NUL inside the target", std::string("GET /index\0.html", 16) + host, nullptr},
        {"no HTTP version", "GET /index.html\r\n\r\n", nullptr},
        {"unknown HTTP version", "GET /index.html HTTP/7.0\r\nHost: x\r\n\r\n", nullptr},
        {"unknown method", "BREW /index.html" + host, "HTTP/1.1 501 Not Implemented"},
        {"request line cut short", "GET /index.ht", nullptr},
        {"blank lines only", "\r\n\r\n\r\n", nullptr},
    };
}

TEST_F(served_site, AnswersOrClosesOnBadInputAndKeepsServing)
{
    const std::string& index = site_documents().front().bytes;
    for (const bad_input& input : bad_inputs()) {
        SCOPED_TRACE(input.name);
        raw_exchange exchange = exchange_raw(port, input.bytes);
        EXPECT_TRUE(exchange.ended) << "neither answered nor closed";
        std::string status_line = exchange.answer.substr(0, exchange.answer.find("\r\n"));
        if (input.answer != nullptr) {
            EXPECT_EQ(status_line, input.answer);
        } else if (!exchange.answer.empty()) {
            EXPECT_TRUE(status_line.rfind("HTTP/1.1 4", 0) == 0 || status_line.rfind("HTTP/1.1 505", 0) == 0)
                << status_line;
        }

        auto connection = client();
        httplib::Result fetched = connection->Get("/index.html");
        ASSERT_TRUE(fetched) << httplib::to_string(fetched.error());
        EXPECT_EQ(fetched->status, 200);
        EXPECT_EQ(fetched->body, index);
    }
}

} // namespace
