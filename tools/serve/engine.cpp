#include "engine.h"

#include <microhttpd.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <quillmar/archive.h>

#include "accept_encoding.h"
#include "byte_ranges.h"
#include "lingering_close.h"
#include "log_text.h"
#include "log_writer.h"
#include "monotonic_clock.h"
#include "request_path.h"
#include "request_rules.h"
#include "serve_platform.h"
#include "sha256.h"
#include "tls_certificates.h"
#include "validators.h"

namespace {

// The longest a stop waits for the engine to take the connections queued on
// the listening socket.
constexpr int QUEUE_DRAIN_MS = 1000;
// Bounds the request header: the engine answers a longer one with an error
// and frees the connection's memory.
constexpr size_t CONNECTION_MEMORY = 32 * 1024;
// The body of a GET or HEAD is read only to be dropped; a longer one gets
// 413 and the connection's end.
constexpr uint64_t MOST_DISCARDED_BODY = 64 * 1024;
// An archive path is at most 50 bytes, but a longer target can still
// normalise to one ("/a/../b").
constexpr size_t PATH_SIZE = 1024;
// What a folder's path ("/blog/") serves.
constexpr char INDEX_NAME[] = "index.html";
// Targets, referers and agents longer than this are logged cut.
constexpr size_t LOGGED_TEXT_BYTES = 256;
constexpr size_t METHOD_SIZE = 17;
constexpr size_t PROTOCOL_SIZE = 17;

// One way a document can go out: as stored, or a compressed twin.
struct representation {
    const served_document* document = nullptr;
    std::string type;
    std::string tag;
    const char* encoding = nullptr; // its Content-Encoding, for a twin
    bool varies = false;   // the document has a twin: caches must key on Accept-Encoding
    const char* cache_control = nullptr;
    MHD_Response* whole = nullptr;
    MHD_Response* not_modified = nullptr;
    size_t header_bytes = 0; // about how long the 200's header is
};

// The content codings a twin can be in, in the order they are preferred:
// br is the smaller where a client takes both.
const char* const TWIN_ENCODINGS[] = {"br", "gzip"};
const char* const TWIN_SUFFIXES[] = {".br", ".gz"};
constexpr size_t TWIN_KINDS = 2;

struct document_answers {
    representation plain;
    representation twins[TWIN_KINDS]; // each used when its document is set
};

// One archive with the answers built for it. Requests take the current one
// as they start and hold it until they are logged, so that a switch to
// another archive lets answers in progress finish from this one. Whatever
// is worked out once per archive (such as digests for tags) belongs here.
struct site {
    std::unique_ptr<served_documents> documents;
    std::vector<document_answers> answers;
    // For a missing route, when --fallback names a document of this archive.
    document_answers fallback;
    // The body of every 404, when the archive has /404.html.
    const served_document* not_found_page = nullptr;
    MHD_Response* not_found = nullptr;
    time_t last_modified = 0;
    std::string last_modified_text;
    // Connections sending a body from the file, to be cut if its bytes
    // change under them.
    std::mutex answering_mutex;
    std::unordered_set<int> answering;

    site() = default;
    site(const site&) = delete;
    site& operator=(const site&) = delete;
    ~site();
};

// The engine's timeout counts silence only, so a client trickling a header
// byte at a time would keep its connection for hours. Each connection
// instead has the timeout to get a whole request header in, counted from its
// start or from the end of its previous answer.
struct connection_watch {
    int socket = -1;
    std::atomic<int64_t> header_since_ms{0}; // 0 while a request is being answered
    // Answered before its request's body was read: the body may still be
    // coming, so the socket is closed only once it has been drained.
    bool linger = false;
};

struct request_state {
    bool seen = false;     // the engine has called the handler once
    bool answered = false; // counted in answers_in_progress
    request_path decoded = request_path::malformed;
    char path[PATH_SIZE] = "";
    char query[LOGGED_TEXT_BYTES] = ""; // from "?", kept for a redirect; empty when longer
    request_ruling ruling{0, false};
    // Cut ones end in "...".
    char target[LOGGED_TEXT_BYTES + 4] = "";
    char referer[LOGGED_TEXT_BYTES + 4] = "";
    char agent[LOGGED_TEXT_BYTES + 4] = "";
    char method[METHOD_SIZE] = "";
    char protocol[PROTOCOL_SIZE] = "";
    unsigned status = 0;
    uint64_t body = 0;
    size_t header_bytes = 0;
    uint64_t acknowledged_at_start = 0;
    uint64_t discarded = 0;
    int socket = -1;
    std::shared_ptr<site> from; // for an answer with a body from the file
};

// Read by every request and replaced by a switch: only through
// std::atomic_load and std::atomic_store.
std::shared_ptr<site> current_site;
MHD_Daemon* daemon_handle = nullptr;
int listen_socket = -1;
bool socket_outlives_server = false;
std::atomic<bool> stopping{false};
std::atomic<unsigned> answers_in_progress{0};
std::string cache_control;
const char* fallback_path = nullptr;
bool dot_files = false;
std::vector<std::pair<std::string, std::string>> added_headers;
unsigned send_timeout_seconds = 0;
unsigned daemon_timeout_seconds = 0;

int64_t header_timeout_ms = 0;
std::mutex watched_mutex;
std::unordered_set<connection_watch*> watched;
std::mutex reaper_mutex;
std::condition_variable reaper_wake;
bool reaper_ends = false;
std::thread reaper;

MHD_Response* not_found = nullptr; // when the archive has no /404.html
MHD_Response* bad_request = nullptr;
MHD_Response* wrong_method = nullptr;
MHD_Response* unknown_method = nullptr;
MHD_Response* options_answer = nullptr;
MHD_Response* body_too_large = nullptr;
MHD_Response* precondition_failed = nullptr;
MHD_Response* unavailable = nullptr;
MHD_Response* shutting_down = nullptr;

// The status of an answer the engine gave by itself (a request line it
// could not read, an HTTP version it does not speak), as its message says,
// until it is logged. The engine's threads each run their own connections,
// so the connection that closes next on this thread is, but for rare
// overlaps, the one that got it.
thread_local unsigned engine_answer_status = 0;

void note_engine_message(void*, const char* format, va_list arguments)
{
    static const char ERROR_ANSWER[] = "Error processing request (HTTP response code is %u";
    if (std::strncmp(format, ERROR_ANSWER, sizeof ERROR_ANSWER - 1) == 0) {
        va_list copy;
        va_copy(copy, arguments);
        engine_answer_status = va_arg(copy, unsigned);
        va_end(copy);
    }
}

// One line in the log for a request on connection; state is null for an
// answer the engine gave before it read a request line.
void write_log_line(MHD_Connection* connection, const request_state* state, unsigned status, uint64_t bytes)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char client[SERVE_ADDRESS_TEXT_SIZE];
    serve_address_text(info != nullptr ? info->client_addr : nullptr, client);
    log_entry entry;
    entry.client = client;
    entry.time = std::time(nullptr);
    if (state != nullptr) {
        entry.method = state->method;
        entry.target = state->target;
        entry.protocol = state->protocol;
        entry.referer = state->referer;
        entry.agent = state->agent;
    }
    entry.status = status;
    entry.bytes = bytes;
    char line[LOG_LINE_SIZE];
    log_line(line, format_log_line(line, entry));
}

connection_watch* watch_of(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<connection_watch*>(info->socket_context) : nullptr;
}

void watch_connection(void*, MHD_Connection* connection, void** socket_context,
                      MHD_ConnectionNotificationCode code)
{
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* watch = new connection_watch;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        watch->socket = info != nullptr ? info->connect_fd : -1;
        watch->header_since_ms = now_ms();
        *socket_context = watch;
        std::lock_guard<std::mutex> hold(watched_mutex);
        watched.insert(watch);
        return;
    }
    if (engine_answer_status != 0) {
        // Refused before the request line was read: no method or target.
        write_log_line(connection, nullptr, engine_answer_status, 0);
        engine_answer_status = 0;
    }
    auto* watch = static_cast<connection_watch*>(*socket_context);
    if (watch != nullptr) {
        if (watch->linger && watch->socket >= 0) {
            // The engine closes its descriptor right after this; the
            // socket lives on in the copy until the body is drained.
            int copy = serve_duplicate_socket(watch->socket);
            if (copy >= 0) {
                linger_then_close(copy);
            }
        }
        // Under the lock, so the reaper never touches a socket the engine
        // is about to close.
        std::lock_guard<std::mutex> hold(watched_mutex);
        watched.erase(watch);
        delete watch;
        *socket_context = nullptr;
    }
}

// Ends connections whose request header is overdue by shutting their socket
// down; the engine then sees the end and closes them as usual.
void reap_slow_headers()
{
    std::unique_lock<std::mutex> sleeping(reaper_mutex);
    while (!reaper_wake.wait_for(sleeping, std::chrono::milliseconds(250), [] { return reaper_ends; })) {
        int64_t overdue = now_ms() - header_timeout_ms;
        std::lock_guard<std::mutex> hold(watched_mutex);
        for (connection_watch* watch : watched) {
            int64_t since = watch->header_since_ms;
            if (since != 0 && since < overdue && watch->socket >= 0) {
                serve_shutdown_socket(watch->socket);
                watch->header_since_ms = 0;
            }
        }
    }
}

size_t add_header(MHD_Response* response, const char* name, const char* value)
{
    MHD_add_response_header(response, name, value);
    return std::strlen(name) + std::strlen(value) + 4;
}

// What every answer of ours carries: no type sniffing, which could turn a
// text document into a script, and the operator's --header lines.
size_t add_common_headers(MHD_Response* response)
{
    size_t bytes = add_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto& header : added_headers) {
        bytes += add_header(response, header.first.c_str(), header.second.c_str());
    }
    return bytes;
}

// The date line, Content-Length and the status line the engine adds.
constexpr size_t ENGINE_HEADER_BYTES = 37 + 30 + 30;

size_t add_representation_headers(MHD_Response* response, const site& from, const representation& shown,
                                  bool with_type)
{
    size_t bytes = ENGINE_HEADER_BYTES;
    if (with_type) {
        bytes += add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, shown.type.c_str());
        bytes += add_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    }
    bytes += add_header(response, MHD_HTTP_HEADER_ETAG, shown.tag.c_str());
    bytes += add_header(response, MHD_HTTP_HEADER_LAST_MODIFIED, from.last_modified_text.c_str());
    bytes += add_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, shown.cache_control);
    if (shown.encoding != nullptr && with_type) {
        bytes += add_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, shown.encoding);
    }
    if (shown.varies) {
        bytes += add_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    }
    return bytes + add_common_headers(response);
}

MHD_Response* memory_response(const unsigned char* data, size_t size)
{
    // The bytes stay put as long as their site; nothing is copied.
    return MHD_create_response_from_buffer(size, const_cast<unsigned char*>(data), MHD_RESPMEM_PERSISTENT);
}

// size bytes of document from first on: from its copy when it has one, else
// from the file through a descriptor of the response's own, which the
// engine sends with sendfile (pread under TLS) and closes with the response.
// A file cut short then gives a short answer, never a fault.
MHD_Response* body_response(const site& from, const served_document& document, uint64_t first, uint64_t size)
{
    if (document.data != nullptr) {
        return memory_response(document.data + first, static_cast<size_t>(size));
    }
    int descriptor = serve_duplicate_file(from.documents->descriptor());
    if (descriptor < 0) {
        return nullptr;
    }
    MHD_Response* response = MHD_create_response_from_fd_at_offset64(size, descriptor, document.position + first);
    if (response == nullptr) {
        serve_close_file(descriptor);
    }
    return response;
}

// The digest of the bytes a document goes out with: its copy when it has
// one, else read from the file's descriptor (never the map, which the file
// can shrink under).
bool document_digest(const site& from, const served_document& document, unsigned char digest[32])
{
    static_assert(QUILLMAR_SHA256_SIZE == 32, "a digest is 32 bytes");
    quillmar_sha256 context;
    quillmar_sha256_init(&context);
    if (document.data != nullptr) {
        quillmar_sha256_update(&context, document.data, document.size);
    } else {
        unsigned char block[1 << 16];
        for (uint64_t done = 0; done < document.size;) {
            uint64_t left = document.size - done;
            size_t want = left < sizeof block ? static_cast<size_t>(left) : sizeof block;
            if (!serve_read_at(from.documents->descriptor(), block, want, document.position + done)) {
                return false;
            }
            quillmar_sha256_update(&context, block, want);
            done += want;
        }
    }
    quillmar_sha256_final(&context, digest);
    return true;
}

bool build_representation(const site& from, representation* shown, const served_document& document,
                          const char* type, const char* encoding, bool varies, const char* cache,
                          std::string* problem)
{
    shown->document = &document;
    shown->type = type;
    unsigned char digest[32];
    if (!document_digest(from, document, digest)) {
        *problem = "cannot read " + document.http_path + " to make its tag";
        return false;
    }
    shown->tag = entity_tag(digest);
    shown->encoding = encoding;
    shown->varies = varies;
    shown->cache_control = cache;
    shown->whole = body_response(from, document, 0, document.size);
    shown->not_modified = memory_response(nullptr, 0);
    if (shown->whole == nullptr || shown->not_modified == nullptr) {
        *problem = "cannot prepare the answer for " + document.http_path;
        return false;
    }
    shown->header_bytes = add_representation_headers(shown->whole, from, *shown, true);
    add_representation_headers(shown->not_modified, from, *shown, false);
    return true;
}

MHD_Response* fixed_response(const char* header_name, const char* header_value)
{
    MHD_Response* response = memory_response(nullptr, 0);
    if (response != nullptr) {
        if (header_name != nullptr) {
            MHD_add_response_header(response, header_name, header_value);
        }
        add_common_headers(response);
    }
    return response;
}

void destroy_answers(document_answers* choices)
{
    std::vector<representation*> all = {&choices->plain};
    for (representation& twin : choices->twins) {
        all.push_back(&twin);
    }
    for (representation* shown : all) {
        for (MHD_Response* response : {shown->whole, shown->not_modified}) {
            if (response != nullptr) {
                MHD_destroy_response(response);
            }
        }
    }
}

site::~site()
{
    for (document_answers& choices : answers) {
        destroy_answers(&choices);
    }
    destroy_answers(&fallback);
    if (not_found != nullptr) {
        MHD_destroy_response(not_found);
    }
}

// The type a document goes out with, as the library decides it for a
// document of an archive.
const char* media_type_of(const served_document& document)
{
    const quillmar_document stored{document.http_path.c_str(), document.content_type.c_str(), document.data,
                                   document.size};
    return quillmar_media_type(&stored);
}

// Every representation of one document: as stored, and each twin the
// archive holds for it.
bool build_document_answers(const site& from, document_answers* choices, const served_document& document,
                            const char* cache, std::string* problem)
{
    const served_documents& served = *from.documents;
    const served_document* twins[TWIN_KINDS] = {};
    bool varies = false;
    for (size_t kind = 0; kind < TWIN_KINDS; ++kind) {
        const served_document* twin = served.find((document.http_path + TWIN_SUFFIXES[kind]).c_str());
        // A twin counts only when it is a document of its own path, not the
        // same one found again.
        twins[kind] = twin != &document ? twin : nullptr;
        varies = varies || twins[kind] != nullptr;
    }
    // A twin goes out with the type of what it decodes to.
    const char* type = media_type_of(document);
    if (!build_representation(from, &choices->plain, document, type, nullptr, varies, cache, problem)) {
        return false;
    }
    for (size_t kind = 0; kind < TWIN_KINDS; ++kind) {
        if (twins[kind] != nullptr && !build_representation(from, &choices->twins[kind], *twins[kind], type,
                                                            TWIN_ENCODINGS[kind], true, cache, problem)) {
            return false;
        }
    }
    return true;
}

std::shared_ptr<site> build_site(std::unique_ptr<served_documents> documents, std::string* problem)
{
    auto built = std::make_shared<site>();
    built->documents = std::move(documents);
    const served_documents& served = *built->documents;
    built->last_modified = static_cast<time_t>(served.identity().modified_seconds);
    built->last_modified_text = http_date(built->last_modified);
    const std::vector<served_document>& all = served.all();
    built->answers.resize(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        if (!build_document_answers(*built, &built->answers[i], all[i], cache_control.c_str(), problem)) {
            return nullptr;
        }
    }
    // A route of a single-page application: the browser must ask again
    // each time, whatever --max-age says, or it keeps an old application.
    const served_document* routes = fallback_path != nullptr ? served.find(fallback_path) : nullptr;
    if (routes != nullptr && !build_document_answers(*built, &built->fallback, *routes, "no-cache", problem)) {
        return nullptr;
    }
    if (const served_document* page = served.find("/404.html")) {
        built->not_found_page = page;
        built->not_found = body_response(*built, *page, 0, page->size);
        if (built->not_found == nullptr) {
            *problem = "cannot prepare the answer for /404.html";
            return nullptr;
        }
        add_header(built->not_found, MHD_HTTP_HEADER_CONTENT_TYPE, media_type_of(*page));
        add_header(built->not_found, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
        add_common_headers(built->not_found);
    }
    return built;
}

bool build_error_answers(std::string* problem)
{
    not_found = fixed_response(nullptr, nullptr);
    bad_request = fixed_response(MHD_HTTP_HEADER_CONNECTION, "close");
    wrong_method = fixed_response(MHD_HTTP_HEADER_ALLOW, ALLOWED_METHODS);
    unknown_method = fixed_response(MHD_HTTP_HEADER_ALLOW, ALLOWED_METHODS);
    options_answer = fixed_response(MHD_HTTP_HEADER_ALLOW, ALLOWED_METHODS);
    body_too_large = fixed_response(MHD_HTTP_HEADER_CONNECTION, "close");
    precondition_failed = fixed_response(nullptr, nullptr);
    unavailable = fixed_response(MHD_HTTP_HEADER_RETRY_AFTER, "60");
    shutting_down = fixed_response(MHD_HTTP_HEADER_CONNECTION, "close");
    for (MHD_Response* response : {not_found, bad_request, wrong_method, unknown_method, options_answer, body_too_large,
                                   precondition_failed, unavailable, shutting_down}) {
        if (response == nullptr) {
            *problem = "cannot prepare the error answers";
            return false;
        }
    }
    return true;
}

// closes: the answer ends its connection. Once the server stops, an answer
// that would keep its connection open is refused with 503 and a close.
MHD_Result send_answer(MHD_Connection* connection, request_state* state, MHD_Response* response, unsigned status,
                       uint64_t body, size_t header_bytes, bool closes = false)
{
    if (stopping && !closes) {
        response = shutting_down;
        status = MHD_HTTP_SERVICE_UNAVAILABLE;
        body = 0;
        header_bytes = 0;
    }
    state->status = status;
    state->body = body;
    state->header_bytes = header_bytes;
    // A small answer leaves in one write with its header; only a large one
    // can be cut short part way, and only then is the count worth a system
    // call per request. Only a large one comes from the file, too.
    if (body > LARGEST_FROM_MEMORY) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info != nullptr) {
            state->socket = info->connect_fd;
            state->acknowledged_at_start = serve_bytes_acknowledged(state->socket);
            if (state->from != nullptr) {
                std::lock_guard<std::mutex> hold(state->from->answering_mutex);
                state->from->answering.insert(state->socket);
            }
        }
    }
    if (send_timeout_seconds < daemon_timeout_seconds) {
        MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, send_timeout_seconds);
    }
    state->answered = true;
    ++answers_in_progress;
    return MHD_queue_response(connection, status, response);
}

const char* request_header(MHD_Connection* connection, const char* name)
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

precondition check_preconditions(MHD_Connection* connection, const site& from, const representation& shown)
{
    request_conditions conditions = {request_header(connection, MHD_HTTP_HEADER_IF_MATCH),
                                     request_header(connection, MHD_HTTP_HEADER_IF_UNMODIFIED_SINCE),
                                     request_header(connection, MHD_HTTP_HEADER_IF_NONE_MATCH),
                                     request_header(connection, MHD_HTTP_HEADER_IF_MODIFIED_SINCE)};
    return evaluate_preconditions(conditions, shown.tag, from.last_modified);
}

// The 404 page when the archive has one; its answer points into the site,
// which then stays until the request is logged.
MHD_Result send_not_found(MHD_Connection* connection, request_state* state,
                          const std::shared_ptr<site>& from, bool head)
{
    if (from == nullptr || from->not_found == nullptr) {
        return send_answer(connection, state, not_found, MHD_HTTP_NOT_FOUND, 0, 0);
    }
    state->from = from;
    return send_answer(connection, state, from->not_found, MHD_HTTP_NOT_FOUND,
                       head ? 0 : from->not_found_page->size, 0);
}

MHD_Result send_redirect(MHD_Connection* connection, request_state* state)
{
    std::string location = encoded_path(state->path) + "/" + state->query;
    MHD_Response* response = memory_response(nullptr, 0);
    if (response == nullptr) {
        return MHD_NO;
    }
    add_header(response, MHD_HTTP_HEADER_LOCATION, location.c_str());
    add_common_headers(response);
    MHD_Result queued = send_answer(connection, state, response, MHD_HTTP_MOVED_PERMANENTLY, 0, 0);
    MHD_destroy_response(response);
    return queued;
}

// The document a normalised path names: a folder's path ("/blog/") names
// its index.html.
const served_document* find_document(const served_documents& served, const char* path)
{
    size_t length = std::strlen(path);
    if (path[length - 1] != '/') {
        return served.find(path);
    }
    char index[PATH_SIZE + sizeof INDEX_NAME];
    std::snprintf(index, sizeof index, "%s%s", path, INDEX_NAME);
    return served.find(index);
}

// Whether path with "/" after it names a folder's index.
bool folder_without_slash(const served_documents& served, const char* path)
{
    char folder[PATH_SIZE + 1];
    std::snprintf(folder, sizeof folder, "%s/", path);
    return find_document(served, folder) != nullptr;
}

MHD_Result send_part(MHD_Connection* connection, request_state* state, const site& from,
                     const representation& shown, const range_decision& range)
{
    uint32_t size = shown.document->size;
    MHD_Response* response;
    unsigned status;
    char content_range[96];
    if (range.answer == range_answer::part) {
        response = body_response(from, *shown.document, range.first, range.length);
        std::snprintf(content_range, sizeof content_range, "bytes %llu-%llu/%lu",
                      static_cast<unsigned long long>(range.first),
                      static_cast<unsigned long long>(range.first + range.length - 1), static_cast<unsigned long>(size));
        status = MHD_HTTP_PARTIAL_CONTENT;
    } else {
        response = memory_response(nullptr, 0);
        std::snprintf(content_range, sizeof content_range, "bytes */%lu", static_cast<unsigned long>(size));
        status = MHD_HTTP_RANGE_NOT_SATISFIABLE;
    }
    if (response == nullptr) {
        return MHD_NO;
    }
    size_t header_bytes = add_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, content_range);
    if (status == MHD_HTTP_PARTIAL_CONTENT) {
        header_bytes += add_representation_headers(response, from, shown, true);
    } else {
        header_bytes += add_common_headers(response);
    }
    bool closes = stopping;
    if (closes) {
        header_bytes += add_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    MHD_Result queued = send_answer(connection, state, response, status, range.length, header_bytes, closes);
    // The engine holds its own reference until the answer is out.
    MHD_destroy_response(response);
    return queued;
}

// During a drain a document is still answered, but on an answer of its own
// that ends the connection, so that the client's next request goes to
// whichever server listens now.
MHD_Result send_closing(MHD_Connection* connection, request_state* state, const site& from,
                        const representation& shown, unsigned status, uint64_t body)
{
    bool whole = status == MHD_HTTP_OK;
    MHD_Response* response = whole ? body_response(from, *shown.document, 0, shown.document->size)
                                   : memory_response(nullptr, 0);
    if (response == nullptr) {
        return MHD_NO;
    }
    size_t header_bytes = add_representation_headers(response, from, shown, whole);
    header_bytes += add_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued = send_answer(connection, state, response, status, body, header_bytes, true);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result answer_document(MHD_Connection* connection, request_state* state, bool head)
{
    if (state->decoded == request_path::malformed) {
        return send_answer(connection, state, bad_request, MHD_HTTP_BAD_REQUEST, 0, 0, true);
    }
    std::shared_ptr<site> from = std::atomic_load(&current_site);
    if (from == nullptr) {
        return send_answer(connection, state, unavailable, MHD_HTTP_SERVICE_UNAVAILABLE, 0, 0);
    }
    if (state->decoded == request_path::too_long || (!dot_files && path_is_hidden(state->path))) {
        return send_not_found(connection, state, from, head);
    }
    const served_documents& served = *from->documents;
    const served_document* document = find_document(served, state->path);
    const document_answers* choices = nullptr;
    if (document != nullptr) {
        choices = &from->answers[static_cast<size_t>(document - served.all().data())];
    } else if (state->path[std::strlen(state->path) - 1] != '/' && folder_without_slash(served, state->path)) {
        return send_redirect(connection, state);
    } else if (from->fallback.plain.document != nullptr && !path_names_a_file(state->path)) {
        choices = &from->fallback;
    } else {
        return send_not_found(connection, state, from, head);
    }
    const char* accepted = request_header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    const representation* chosen = &choices->plain;
    for (size_t kind = 0; kind < TWIN_KINDS && accepted != nullptr; ++kind) {
        if (choices->twins[kind].document != nullptr && accepts_encoding(accepted, TWIN_ENCODINGS[kind])) {
            chosen = &choices->twins[kind];
            break;
        }
    }
    const representation& shown = *chosen;
    // The answers below point into the site: it stays until the request is logged.
    state->from = from;
    switch (check_preconditions(connection, *from, shown)) {
    case precondition::failed:
        return send_answer(connection, state, precondition_failed, MHD_HTTP_PRECONDITION_FAILED, 0, 0);
    case precondition::not_modified:
        return stopping ? send_closing(connection, state, *from, shown, MHD_HTTP_NOT_MODIFIED, 0)
                        : send_answer(connection, state, shown.not_modified, MHD_HTTP_NOT_MODIFIED, 0, 0);
    case precondition::holds:
        break;
    }
    const char* range = head ? nullptr : request_header(connection, MHD_HTTP_HEADER_RANGE);
    const char* if_range = request_header(connection, MHD_HTTP_HEADER_IF_RANGE);
    if (range != nullptr && (if_range == nullptr || if_range_holds(if_range, shown.tag, from->last_modified))) {
        range_decision decision = decide_range(range, shown.document->size);
        if (decision.answer != range_answer::whole) {
            return send_part(connection, state, *from, shown, decision);
        }
    }
    uint64_t body = head ? 0 : shown.document->size;
    return stopping ? send_closing(connection, state, *from, shown, MHD_HTTP_OK, body)
                    : send_answer(connection, state, shown.whole, MHD_HTTP_OK, body, shown.header_bytes);
}

MHD_Result count_host(void* cls, MHD_ValueKind, const char* key, const char*)
{
    if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) {
        ++*static_cast<unsigned*>(cls);
    }
    return MHD_YES;
}

request_ruling rule_on(MHD_Connection* connection, const char* method, const char* version)
{
    unsigned hosts = 0;
    // The engine keeps every Host line; a lookup would show only the first.
    MHD_get_connection_values(connection, MHD_HEADER_KIND, count_host, &hosts);
    request_facts facts = {method, version, hosts,
                           request_header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr,
                           request_header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH)};
    return rule_on_request(facts, MOST_DISCARDED_BODY);
}

// A ruling made at once ends its connection; the others, during a stop,
// give way to the 503 that ends it.
MHD_Result send_ruling(MHD_Connection* connection, request_state* state, unsigned status)
{
    MHD_Response* response = status == MHD_HTTP_NO_CONTENT           ? options_answer
                             : status == MHD_HTTP_METHOD_NOT_ALLOWED ? wrong_method
                             : status == MHD_HTTP_NOT_IMPLEMENTED    ? unknown_method
                             : status == MHD_HTTP_CONTENT_TOO_LARGE  ? body_too_large
                                                                     : bad_request;
    return send_answer(connection, state, response, status, 0, 0);
}

// At most LOGGED_TEXT_BYTES of text into out, "..." after a cut.
void keep_for_log(char (&out)[LOGGED_TEXT_BYTES + 4], const char* text)
{
    if (text == nullptr) {
        out[0] = '\0';
        return;
    }
    size_t length = std::strlen(text);
    size_t kept = length < LOGGED_TEXT_BYTES ? length : LOGGED_TEXT_BYTES;
    std::memcpy(out, text, kept);
    std::memcpy(out + kept, length > kept ? "..." : "", length > kept ? 4 : 1);
}

// The engine calls this at least twice per request: once when the header is
// in, again for each piece of a body, and once more at its end. Answering on
// the first call makes it close the connection after the answer without
// reading the body, so only a request whose body is refused, or whose
// framing cannot be trusted, is answered then; the others wait for the last.
MHD_Result handle_request(void*, MHD_Connection* connection, const char*, const char* method, const char* version,
                          const char*, size_t* upload_size, void** context)
{
    auto* state = static_cast<request_state*>(*context);
    if (state == nullptr) {
        return MHD_NO;
    }
    connection_watch* watch = watch_of(connection);
    if (!state->seen) {
        state->seen = true;
        std::snprintf(state->method, sizeof state->method, "%s", method);
        std::snprintf(state->protocol, sizeof state->protocol, "%s", version);
        keep_for_log(state->referer, request_header(connection, MHD_HTTP_HEADER_REFERER));
        keep_for_log(state->agent, request_header(connection, MHD_HTTP_HEADER_USER_AGENT));
        state->ruling = rule_on(connection, method, version);
        if (!state->ruling.at_once) {
            return MHD_YES;
        }
        if (watch != nullptr) {
            watch->header_since_ms = 0;
            watch->linger = true;
        }
        return send_ruling(connection, state, state->ruling.status);
    }
    if (*upload_size != 0) {
        state->discarded += *upload_size;
        *upload_size = 0;
        if (state->discarded > MOST_DISCARDED_BODY) {
            if (watch != nullptr) {
                watch->header_since_ms = 0;
                watch->linger = true;
            }
            return send_answer(connection, state, body_too_large, MHD_HTTP_CONTENT_TOO_LARGE, 0, 0, true);
        }
        return MHD_YES;
    }
    // The whole request is in, body included, within the deadline.
    if (watch != nullptr) {
        watch->header_since_ms = 0;
    }
    if (state->ruling.status != 0) {
        return send_ruling(connection, state, state->ruling.status);
    }
    return answer_document(connection, state, std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0);
}

// Called with the raw target as soon as the request line is in: the only
// place the engine shows it before decoding.
void* start_request(void*, const char* uri, MHD_Connection*)
{
    auto* state = new request_state;
    keep_for_log(state->target, uri);
    state->decoded = decode_request_path(uri, state->path, sizeof state->path);
    const char* query = std::strchr(uri, '?');
    if (query != nullptr && std::strlen(query) < sizeof state->query) {
        std::snprintf(state->query, sizeof state->query, "%s", query);
    }
    return state;
}

void finish_request(void*, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code)
{
    auto* state = static_cast<request_state*>(*context);
    if (state == nullptr) {
        return;
    }
    *context = nullptr;
    if (state->answered) {
        --answers_in_progress;
    }
    if (state->from != nullptr && state->socket >= 0) {
        std::lock_guard<std::mutex> hold(state->from->answering_mutex);
        state->from->answering.erase(state->socket);
    }
    if (connection_watch* watch = watch_of(connection)) {
        watch->header_since_ms = now_ms();
    }
    if (send_timeout_seconds < daemon_timeout_seconds) {
        MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, daemon_timeout_seconds);
    }
    unsigned status = state->status;
    if (status == 0) {
        // The engine answered this request itself, and it is logged here.
        engine_answer_status = 0;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS);
        status = info != nullptr ? info->http_status : 0;
    }
    // Answers the engine gave by itself (a header too large) end the
    // connection on purpose; only an answer of ours can be cut short.
    bool gone = state->answered && code != MHD_REQUEST_TERMINATED_COMPLETED_OK;
    uint64_t bytes = state->body;
    if (gone && state->socket < 0) {
        bytes = 0;
    } else if (gone) {
        // Only the kernel knows how much reached the client; it counts the
        // header too.
        uint64_t acknowledged = serve_bytes_acknowledged(state->socket) - state->acknowledged_at_start;
        bytes = acknowledged > state->header_bytes ? acknowledged - state->header_bytes : 0;
        bytes = bytes < state->body ? bytes : state->body;
    }
    if (status != 0) {
        write_log_line(connection, state, status, bytes);
    }
    delete state;
}

} // namespace

bool engine_start(std::unique_ptr<served_documents> documents, const engine_settings& settings,
                  std::string* problem)
{
    cache_control = settings.max_age_seconds < 0 ? "no-cache" : "max-age=" + std::to_string(settings.max_age_seconds);
    fallback_path = settings.fallback;
    dot_files = settings.dot_files;
    added_headers = settings.headers;
    if (!build_error_answers(problem) || !engine_switch(std::move(documents), false, problem)) {
        return false;
    }
    // The engine's own timeout counts silence whatever the connection is
    // doing; the reaper ends connections that take too long to send a
    // request, so the engine's is the send timeout, or the longer one when
    // the request timeout is longer (and then a connection with an answer
    // going out gets the send timeout of its own).
    send_timeout_seconds = settings.send_timeout_seconds;
    daemon_timeout_seconds = std::max(settings.timeout_seconds, settings.send_timeout_seconds);
    if (!linger_start()) {
        *problem = "cannot start the reader of refused bodies";
        return false;
    }
    // The error log is how the engine tells of the answers it gives itself.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | (SERVE_HAS_EPOLL ? MHD_USE_EPOLL : MHD_USE_POLL) |
                     MHD_USE_ITC | MHD_USE_TURBO | MHD_USE_ERROR_LOG;
    bool tls = settings.tls;
    if (tls) {
        flags |= MHD_USE_TLS;
    }
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_LISTEN_SOCKET, settings.listen_socket, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(settings.threads), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, ENGINE_CONNECTION_LIMIT, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(daemon_timeout_seconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY, nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(start_request), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(finish_request), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(watch_connection), nullptr},
        {MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, nullptr},
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(note_engine_message), nullptr},
    };
    if (tls) {
        // Asked at each handshake, so that a reload reaches new connections.
        options.push_back({MHD_OPTION_HTTPS_CERT_CALLBACK, 0, tls_certificate_callback()});
        options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(TLS_PRIORITIES)});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    daemon_handle = MHD_start_daemon(flags, 0, nullptr, nullptr, handle_request, nullptr, MHD_OPTION_ARRAY,
                                     options.data(), MHD_OPTION_END);
    if (daemon_handle == nullptr) {
        *problem = "cannot start the HTTP engine";
        return false;
    }
    listen_socket = settings.listen_socket;
    socket_outlives_server = settings.socket_outlives_server;
    header_timeout_ms = static_cast<int64_t>(settings.timeout_seconds) * 1000;
    reaper = std::thread(reap_slow_headers);
    return true;
}

void engine_stop_accepting()
{
    stopping = true;
    // Connections the system has queued on the socket were promised an
    // answer; closing it would reset them. New ones are turned away first,
    // so that they try again (and reach a new server sharing the port), and
    // the engine takes the queued ones before the socket closes.
    if (!socket_outlives_server && serve_refuse_new_connections(listen_socket)) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(QUEUE_DRAIN_MS);
        while (serve_queued_connections(listen_socket) > 0 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    MHD_socket listener = MHD_quiesce_daemon(daemon_handle);
    if (listener != MHD_INVALID_SOCKET) {
        serve_close_socket(static_cast<int>(listener));
    }
}

bool engine_switch(std::unique_ptr<served_documents> documents, bool cut_answers, std::string* problem)
{
    std::shared_ptr<site> next;
    if (documents != nullptr) {
        next = build_site(std::move(documents), problem);
        if (next == nullptr) {
            return false;
        }
    }
    std::shared_ptr<site> previous = std::atomic_exchange(&current_site, next);
    if (cut_answers && previous != nullptr) {
        // Under the lock, so that no socket is shut down after the engine
        // has closed it and given its number to another connection.
        std::lock_guard<std::mutex> hold(previous->answering_mutex);
        for (int socket : previous->answering) {
            serve_shutdown_socket(socket);
        }
    }
    return true;
}

bool engine_drained(unsigned idle_grace_ms)
{
    if (answers_in_progress > 0) {
        return false;
    }
    int64_t settled = now_ms() - static_cast<int64_t>(idle_grace_ms);
    std::lock_guard<std::mutex> hold(watched_mutex);
    for (connection_watch* watch : watched) {
        int64_t since = watch->header_since_ms;
        if (since == 0 || since > settled) {
            return false;
        }
    }
    return true;
}

void engine_stop()
{
    {
        std::lock_guard<std::mutex> hold(reaper_mutex);
        reaper_ends = true;
    }
    reaper_wake.notify_one();
    reaper.join();
    MHD_stop_daemon(daemon_handle);
    daemon_handle = nullptr;
    linger_stop();
    std::atomic_store(&current_site, std::shared_ptr<site>());
    for (MHD_Response** response : {&not_found, &bad_request, &wrong_method, &unknown_method, &options_answer,
                                    &body_too_large, &precondition_failed, &unavailable, &shutting_down}) {
        MHD_destroy_response(*response);
        *response = nullptr;
    }
}
