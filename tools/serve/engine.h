#pragma once

// The HTTP side of the server, on GNU libmicrohttpd: answers built once per
// document of an archive (site_answers.h), requests answered from them on an
// event-driven pool of threads, one log line per request, and each
// connection held to its deadlines (connection_deadlines.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "served_documents.h"

struct MHD_Connection;
struct MHD_Response;

struct engine;

struct engine_settings {
    int listen_socket = -1;
    // The socket stays open elsewhere after a stop (systemd's socket
    // activation holds it): connections queued on it wait for the next
    // server, and it must be left as it was.
    bool socket_outlives_server = false;
    unsigned threads = 1;
    // The most connections served at once; beyond it new ones are closed at
    // once rather than queued behind the others.
    unsigned max_connections = 10000;
    unsigned timeout_seconds = 10; // to send a whole request
    unsigned send_timeout_seconds = 60; // a client taking nothing of an answer
    long max_age_seconds = -1; // -1: revalidate every time
    bool tls = false; // HTTPS, with the certificate tls_use_certificate made current
    const char* fallback = nullptr; // answers a missing route, when documents has it
    bool dot_files = false;
    std::vector<std::pair<std::string, std::string>> headers; // on every answer
    // The memory for the gzip answers the server makes itself for
    // documents without twins; 0: it makes none.
    uint64_t compress_cache_bytes = 0;
    // Called by every request for a document before it takes the current
    // site, on the engine's threads, from the first request on: a dev site
    // takes in the folder's changes there, switching with engine_switch.
    std::function<void(engine*)> before_request;
    // The answer for the live-reload stream's path, taken before the site
    // is looked at, in an engine that lets connections be suspended; null
    // when there is none.
    std::function<MHD_Response*(MHD_Connection*)> live_stream;
};

// A running engine: everything it holds, in one place (declared above).

// Starts answering on the listening socket from documents. Null with a
// reason in problem.
engine* engine_start(std::unique_ptr<served_documents> documents, const engine_settings& settings,
                     std::string* problem);

// Answers new requests from documents from now on, or with 503 when it is
// null (from one thread at a time); answers in progress finish from the documents they began with,
// unless cut_answers ends those that send bytes from the old file. False
// with a reason (and nothing changed) when the answers cannot be built.
bool engine_switch(engine* server, std::unique_ptr<served_documents> documents, bool cut_answers,
                   std::string* problem);

// Cuts every answer still sending from a file whose archive changed in
// place since it was opened, whichever site it began on and however many
// switches ago. Reads an archive again only when its file's identity moved.
// The number of answers cut.
size_t engine_cut_rewritten(engine* server);

// Stops taking new connections, takes those already queued, and closes the
// listening socket. From then on documents are answered with a close, and
// other requests get 503 and a close.
void engine_stop_accepting(engine* server);

// Whether a drain is done: no answer is in progress, and every connection
// left has waited idly for a request for at least idle_grace_ms (a client
// that sends its next request at once gets its answer and the close).
bool engine_drained(engine* server, unsigned idle_grace_ms);

// Ends every connection and the engine's threads, and frees server.
void engine_stop(engine* server);
