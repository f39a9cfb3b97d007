#include "engine.h"

#include <microhttpd.h>
#include <quillmar/archive.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "byte_ranges.h"
#include "compressed_cache.h"
#include "connection_count.h"
#include "connection_deadlines.h"
#include "lingering_close.h"
#include "live_reload.h"
#include "log_text.h"
#include "log_writer.h"
#include "request_path.h"
#include "request_rules.h"
#include "serve_platform.h"
#include "site_answers.h"
#include "site_rule_answers.h"
#include "sockets.h"
#include "tls_certificates.h"
#include "validators.h"

// A site as long as anything holds it, with its file's identity when its
// archive was last found as it was at open.
struct tracked_site {
    std::weak_ptr<site> built;
    file_identity checked_as;
    bool lost = false; // its archive changed: whatever it still sends is cut
};

// Everything a running engine holds. libmicrohttpd hands it to every
// callback as their closure.
struct engine {
    // Read by every request and replaced by a switch: only through
    // std::atomic_load and std::atomic_store.
    std::shared_ptr<site> current_site;
    answer_settings answers;
    fixed_answers fixed;
    connection_deadlines deadlines;
    connection_count connections;
    MHD_Daemon* daemon_handle = nullptr;
    int listen_socket = -1;
    bool socket_outlives_server = false;
    bool dot_files = false;
    unsigned send_timeout_seconds = 0;
    unsigned daemon_timeout_seconds = 0;
    std::atomic<bool> stopping{false};
    std::atomic<unsigned> answers_in_progress{0};
    // Every site built, however many switches ago: answers that began on
    // one still send from its file. Only the thread that switches uses it.
    std::vector<tracked_site> sites;
    // The gzip answers it makes itself; null when it makes none.
    std::unique_ptr<compressed_cache> compressed;
    std::function<void(engine*)> before_request;
    std::function<MHD_Response*(MHD_Connection*)> live_stream;
};

namespace {

// The longest a stop waits for libmicrohttpd to take the connections queued
// on the listening socket.
constexpr int QUEUE_DRAIN_MS = 1000;
// Bounds the request header: libmicrohttpd answers a longer one with an
// error and frees the connection's memory. Over 32 KiB, libmicrohttpd maps
// each connection's pool from the system and unmaps it at the close; up to
// 32 KiB it takes it from malloc, whose heaps keep what a burst of
// connections held. A connection touches only what it reads until its first
// answer; then libmicrohttpd clears the whole pool between requests.
constexpr size_t CONNECTION_MEMORY = 36 * 1024;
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

struct request_state {
    bool seen = false;     // libmicrohttpd has called the handler once
    bool answered = false; // counted in answers_in_progress
    request_path decoded = request_path::malformed;
    char path[PATH_SIZE] = "";
    std::string query; // from "?", whole, kept for a redirect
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
    std::shared_ptr<const compressed_document> compressed; // the bytes of a gzip answer the server made
};

// The status of an answer libmicrohttpd gave by itself (a request line it
// could not read, an HTTP version it does not speak), as its message says,
// until it is logged. Its threads each run their own connections, so the
// connection that closes next on this thread is, but for rare overlaps, the
// one that got it: per thread, not per engine.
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
// answer libmicrohttpd gave before it read a request line.
void write_log_line(MHD_Connection* connection, const request_state* state, unsigned status, uint64_t bytes)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char client[ADDRESS_TEXT_SIZE];
    address_text(info != nullptr ? info->client_addr : nullptr, client);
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

// Beyond the limit a new connection is closed as soon as it is accepted,
// before it holds any memory, rather than left waiting on the listening
// socket for a place.
MHD_Result admit_connection(void* closure, const sockaddr*, socklen_t)
{
    return connection_room(&static_cast<engine*>(closure)->connections) ? MHD_YES : MHD_NO;
}

void watch_connection(void* closure, MHD_Connection* connection, void** socket_context,
                      MHD_ConnectionNotificationCode code)
{
    auto* server = static_cast<engine*>(closure);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        connection_opened(&server->connections);
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        *socket_context = watch_connection_start(&server->deadlines, info != nullptr ? info->connect_fd : -1);
        return;
    }
    if (engine_answer_status != 0) {
        // Refused before the request line was read: no method or target.
        write_log_line(connection, nullptr, engine_answer_status, 0);
        engine_answer_status = 0;
    }
    auto* watch = static_cast<connection_watch*>(*socket_context);
    if (watch != nullptr) {
        watch_connection_end(&server->deadlines, watch);
        *socket_context = nullptr;
    }
    if (connection_closed(&server->connections)) {
        serve_give_back_memory();
    }
}

// closes: the answer ends its connection. Once the server stops, an answer
// that would keep its connection open is refused with 503 and a close.
MHD_Result send_answer(engine& server, MHD_Connection* connection, request_state* state, MHD_Response* response,
                       unsigned status, uint64_t body, size_t header_bytes, bool closes = false)
{
    if (server.stopping && !closes) {
        response = server.fixed.shutting_down;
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
            // The gzip the server made is in memory, out of a rewrite's reach.
            if (state->from != nullptr && state->compressed == nullptr) {
                std::lock_guard<std::mutex> hold(state->from->answering_mutex);
                state->from->answering.insert(state->socket);
            }
        }
    }
    if (server.send_timeout_seconds < server.daemon_timeout_seconds) {
        MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, server.send_timeout_seconds);
    }
    state->answered = true;
    ++server.answers_in_progress;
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
    return evaluate_preconditions(conditions, shown.tag, modified_time(from, *shown.document));
}

// The 404 page when the archive has one; its answer points into the site,
// which then stays until the request is logged. A path the site's _headers
// give other headers than the prepared answer's gets one made for it.
MHD_Result send_not_found(engine& server, MHD_Connection* connection, request_state* state,
                          const std::shared_ptr<site>& from, bool head)
{
    bool page = from != nullptr && from->not_found != nullptr;
    MHD_Response* prepared = page ? from->not_found : server.fixed.not_found;
    uint64_t body = page && !head ? from->not_found_page->size : 0;
    if (page) {
        state->from = from;
    }
    if (from == nullptr || from->documents->rules().headers.blocks.empty() ||
        state->decoded != request_path::usable) {
        return send_answer(server, connection, state, prepared, MHD_HTTP_NOT_FOUND, body, 0);
    }
    answer_headers extra = decide_answer_headers(from->documents->rules().headers, rules_path(state->path),
                                                 page ? "no-cache" : nullptr, server.answers.headers,
                                                 answer_role::stand_in);
    if (extra == (page ? from->not_found_headers : server.fixed.not_found_headers)) {
        return send_answer(server, connection, state, prepared, MHD_HTTP_NOT_FOUND, body, 0);
    }
    MHD_Response* response = page ? body_response(*from, *from->not_found_page, 0, from->not_found_page->size)
                                  : memory_response(nullptr, 0);
    if (response == nullptr) {
        return MHD_NO;
    }
    if (page) {
        add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, quillmar_media_type(from->not_found_page->stored));
    }
    add_answer_headers(response, extra, server.answers);
    MHD_Result queued = send_answer(server, connection, state, response, MHD_HTTP_NOT_FOUND, body, 0);
    MHD_destroy_response(response);
    return queued;
}

// A _redirects rule's redirect, with the headers the site's _headers give
// the path asked for.
MHD_Result send_rule_redirect(engine& server, MHD_Connection* connection, request_state* state, const site& from,
                              const std::string& path, const site_redirect_decision& rule)
{
    std::string query = encoded_query(state->query.c_str());
    std::string location = rule_location(site_redirect_location(rule, query.empty() ? query : query.substr(1)));
    MHD_Response* response = memory_response(nullptr, 0);
    if (response == nullptr) {
        return MHD_NO;
    }
    add_header(response, MHD_HTTP_HEADER_LOCATION, location.c_str());
    add_answer_headers(response,
                       decide_answer_headers(from.documents->rules().headers, path, nullptr, server.answers.headers,
                                             answer_role::stand_in),
                       server.answers);
    MHD_Result queued =
        send_answer(server, connection, state, response, static_cast<unsigned>(rule.status), 0, 0);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result send_redirect(engine& server, MHD_Connection* connection, request_state* state)
{
    std::string location = encoded_path(state->path) + "/" + encoded_query(state->query.c_str());
    MHD_Response* response = memory_response(nullptr, 0);
    if (response == nullptr) {
        return MHD_NO;
    }
    add_header(response, MHD_HTTP_HEADER_LOCATION, location.c_str());
    add_common_headers(response, server.answers);
    MHD_Result queued = send_answer(server, connection, state, response, MHD_HTTP_MOVED_PERMANENTLY, 0, 0);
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

// The document a 200 or 404 rule's target names (a site path, perhaps with
// a query and escapes), as a request for it would find it; null when the
// site has none there.
const served_document* rule_target(const engine& server, const served_documents& served, const std::string& target)
{
    char path[PATH_SIZE];
    if (decode_request_path(target.c_str(), path, sizeof path) != request_path::usable ||
        (!server.dot_files && path_is_hidden(path))) {
        return nullptr;
    }
    return find_document(served, path);
}

MHD_Result send_part(engine& server, MHD_Connection* connection, request_state* state, const site& from,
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
        header_bytes += add_representation_headers(response, from, shown, true, server.answers);
    } else {
        header_bytes += add_common_headers(response, server.answers);
    }
    bool closes = server.stopping;
    if (closes) {
        header_bytes += add_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    MHD_Result queued = send_answer(server, connection, state, response, status, range.length, header_bytes, closes);
    // libmicrohttpd holds its own reference until the answer is out.
    MHD_destroy_response(response);
    return queued;
}

// An answer made for this request: during a drain a document is still
// answered, but on one that closes, so that the client's next request goes
// to whichever server listens now; and a body from the file always.
MHD_Result send_closing(engine& server, MHD_Connection* connection, request_state* state, const site& from,
                        const representation& shown, unsigned status, uint64_t body, bool closes = true)
{
    bool whole = status == MHD_HTTP_OK;
    MHD_Response* response =
        whole ? body_response(from, *shown.document, 0, shown.document->size) : not_modified_response();
    if (response == nullptr) {
        return MHD_NO;
    }
    size_t header_bytes = add_representation_headers(response, from, shown, whole, server.answers);
    if (closes) {
        header_bytes += add_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    MHD_Result queued = send_answer(server, connection, state, response, status, body, header_bytes, closes);
    MHD_destroy_response(response);
    return queued;
}

// A 404 rule's page: the whole document, whatever the request's conditions
// and ranges, as the site's 404 page goes out.
MHD_Result send_rule_not_found(engine& server, MHD_Connection* connection, request_state* state, const site& from,
                               const representation& shown, bool head)
{
    MHD_Response* response = body_response(from, *shown.document, 0, shown.document->size);
    if (response == nullptr) {
        return MHD_NO;
    }
    size_t header_bytes = add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, shown.type.c_str());
    if (shown.encoding != nullptr) {
        header_bytes += add_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, shown.encoding);
    }
    if (shown.varies) {
        header_bytes += add_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    }
    header_bytes += add_answer_headers(response, shown.extra, server.answers);
    MHD_Result queued = send_answer(server, connection, state, response, MHD_HTTP_NOT_FOUND,
                                    head ? 0 : shown.document->size, header_bytes);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result answer_document(engine& server, MHD_Connection* connection, request_state* state, bool head)
{
    if (state->decoded == request_path::malformed) {
        return send_answer(server, connection, state, server.fixed.bad_request, MHD_HTTP_BAD_REQUEST, 0, 0, true);
    }
    if (server.live_stream && std::strcmp(state->path, LIVE_RELOAD_PATH) == 0) {
        MHD_Response* stream = server.live_stream(connection);
        if (stream == nullptr) {
            return send_answer(server, connection, state, server.fixed.unavailable, MHD_HTTP_SERVICE_UNAVAILABLE, 0, 0);
        }
        MHD_Result queued = send_answer(server, connection, state, stream, MHD_HTTP_OK, 0, 0);
        MHD_destroy_response(stream);
        return queued;
    }
    if (server.before_request) {
        server.before_request(&server);
    }
    std::shared_ptr<site> from = std::atomic_load(&server.current_site);
    if (from == nullptr) {
        return send_answer(server, connection, state, server.fixed.unavailable, MHD_HTTP_SERVICE_UNAVAILABLE, 0, 0);
    }
    if (state->decoded == request_path::too_long || (!server.dot_files && path_is_hidden(state->path))) {
        return send_not_found(server, connection, state, from, head);
    }
    const served_documents& served = *from->documents;
    const site_rules& rules = served.rules();
    const served_document* document = find_document(served, state->path);
    route_facts facts;
    facts.document = document != nullptr;
    facts.folder_without_slash = document == nullptr && state->path[std::strlen(state->path) - 1] != '/' &&
                                 folder_without_slash(served, state->path);
    // Only a path with rules to match is put in their form.
    std::string path = rules.headers.blocks.empty() && rules.redirects.rules.empty() ? "" : rules_path(state->path);
    site_redirect_decision rule{};
    const served_document* target = nullptr;
    if (!facts.document && !facts.folder_without_slash) {
        facts.rule = match_site_redirect(rules.redirects, path, &rule);
        if (facts.rule && (rule.status == 200 || rule.status == 404)) {
            target = rule_target(server, served, rule.target);
        }
        facts.rule_status = rule.status;
        facts.rule_target = target != nullptr;
        facts.fallback = from->fallback.plain.document != nullptr && !path_names_a_file(state->path);
    }
    const document_answers* choices = nullptr;
    unsigned status = MHD_HTTP_OK;
    switch (decide_route(facts)) {
    case route::document:
        choices = &from->answers[static_cast<size_t>(document - served.all().data())];
        break;
    case route::folder_redirect:
        return send_redirect(server, connection, state);
    case route::rule_redirect:
        return send_rule_redirect(server, connection, state, *from, path, rule);
    case route::rule_not_found:
        status = MHD_HTTP_NOT_FOUND;
        [[fallthrough]];
    case route::rule_rewrite:
        choices = &from->answers[static_cast<size_t>(target - served.all().data())];
        break;
    case route::fallback:
        choices = &from->fallback;
        break;
    case route::not_found:
        return send_not_found(server, connection, state, from, head);
    }
    const char* accepted = request_header(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    const representation* chosen = &choices->plain;
    for (size_t kind = 0; kind < TWIN_KINDS && accepted != nullptr; ++kind) {
        if (choices->twins[kind].document != nullptr && quillmar_accepts_coding(accepted, TWIN_ENCODINGS[kind])) {
            chosen = &choices->twins[kind];
            break;
        }
    }
    // A document without twins goes out in the gzip the server made of it,
    // once that is ready.
    representation made;
    if (choices->compressed_by_server && server.compressed != nullptr &&
        quillmar_accepts_coding(accepted, "gzip")) {
        state->compressed = server.compressed->find({from, from->documents.get()}, *choices->plain.document);
        if (state->compressed != nullptr) {
            made = compressed_representation(choices->plain, *state->compressed);
            chosen = &made;
        }
    }
    // An answer whose headers differ from those it was prepared with (a
    // document standing in for another path, or _headers blocks for this
    // path) is made for this request.
    bool own = facts.document;
    representation adjusted;
    if (!rules.headers.blocks.empty() || !own) {
        answer_headers extra =
            decide_answer_headers(rules.headers, path, own ? server.answers.cache_control.c_str() : "no-cache",
                                  server.answers.headers, own ? answer_role::own_document : answer_role::stand_in);
        if (extra != chosen->extra) {
            adjusted = *chosen;
            adjusted.extra = std::move(extra);
            adjusted.whole = nullptr;
            adjusted.not_modified = nullptr;
            chosen = &adjusted;
        }
    }
    const representation& shown = *chosen;
    // The answers below point into the site: it stays until the request is logged.
    state->from = from;
    if (status == MHD_HTTP_NOT_FOUND) {
        return send_rule_not_found(server, connection, state, *from, shown, head);
    }
    switch (check_preconditions(connection, *from, shown)) {
    case precondition::failed:
        return send_answer(server, connection, state, server.fixed.precondition_failed, MHD_HTTP_PRECONDITION_FAILED,
                           0, 0);
    case precondition::not_modified:
        return server.stopping || shown.not_modified == nullptr
                   ? send_closing(server, connection, state, *from, shown, MHD_HTTP_NOT_MODIFIED, 0, server.stopping)
                   : send_answer(server, connection, state, shown.not_modified, MHD_HTTP_NOT_MODIFIED, 0, 0);
    case precondition::holds:
        break;
    }
    const char* range = head ? nullptr : request_header(connection, MHD_HTTP_HEADER_RANGE);
    const char* if_range = request_header(connection, MHD_HTTP_HEADER_IF_RANGE);
    if (range != nullptr &&
        (if_range == nullptr || if_range_holds(if_range, shown.tag, modified_time(*from, *shown.document)))) {
        range_decision decision = decide_range(range, shown.document->size);
        if (decision.answer != range_answer::whole) {
            return send_part(server, connection, state, *from, shown, decision);
        }
    }
    uint64_t body = head ? 0 : shown.document->size;
    // A body from the file has no prepared answer (site_answers.h).
    return server.stopping || shown.whole == nullptr
               ? send_closing(server, connection, state, *from, shown, MHD_HTTP_OK, body, server.stopping)
               : send_answer(server, connection, state, shown.whole, MHD_HTTP_OK, body, shown.header_bytes);
}

struct framing_lines {
    unsigned hosts = 0;
    unsigned content_lengths = 0;
};

MHD_Result count_framing_lines(void* cls, MHD_ValueKind, const char* key, const char*)
{
    auto* lines = static_cast<framing_lines*>(cls);
    lines->hosts += strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0 ? 1 : 0;
    lines->content_lengths += strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0 ? 1 : 0;
    return MHD_YES;
}

request_ruling rule_on(MHD_Connection* connection, const char* method, const char* version)
{
    // libmicrohttpd keeps every header line; a lookup would show only the
    // first of them.
    framing_lines lines;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, count_framing_lines, &lines);
    request_facts facts = {method, version, lines.hosts,
                           request_header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr,
                           request_header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH)};
    facts.content_lengths = lines.content_lengths;
    facts.host = request_header(connection, MHD_HTTP_HEADER_HOST);
    return rule_on_request(facts, MOST_DISCARDED_BODY);
}

// A ruling made at once ends its connection; the others, during a stop,
// give way to the 503 that ends it.
MHD_Result send_ruling(engine& server, MHD_Connection* connection, request_state* state, unsigned status)
{
    const fixed_answers& fixed = server.fixed;
    MHD_Response* response = status == MHD_HTTP_NO_CONTENT           ? fixed.options_answer
                             : status == MHD_HTTP_METHOD_NOT_ALLOWED ? fixed.wrong_method
                             : status == MHD_HTTP_NOT_IMPLEMENTED    ? fixed.unknown_method
                             : status == MHD_HTTP_CONTENT_TOO_LARGE  ? fixed.body_too_large
                                                                     : fixed.bad_request;
    return send_answer(server, connection, state, response, status, 0, 0);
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

// libmicrohttpd calls this at least twice per request: once when the header
// is in, again for each piece of a body, and once more at its end. Answering
// on the first call makes it close the connection after the answer without
// reading the body, so only a request whose body is refused, or whose
// framing cannot be trusted, is answered then; the others wait for the last.
MHD_Result handle_request(void* closure, MHD_Connection* connection, const char*, const char* method,
                          const char* version, const char*, size_t* upload_size, void** context)
{
    engine& server = *static_cast<engine*>(closure);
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
            watch_request_in(watch, true);
        }
        return send_ruling(server, connection, state, state->ruling.status);
    }
    if (*upload_size != 0) {
        // Only a chunked body gets here past the limit (a longer length is
        // refused from the header), and libmicrohttpd takes no answer while
        // a body is coming in: the rest is dropped too, within the request's
        // deadline, and the 413 goes out at its end.
        state->discarded += *upload_size;
        *upload_size = 0;
        return MHD_YES;
    }
    // The whole request is in, body included, within the deadline.
    bool too_long = state->discarded > MOST_DISCARDED_BODY;
    if (watch != nullptr) {
        watch_request_in(watch, too_long);
    }
    if (too_long) {
        return send_answer(server, connection, state, server.fixed.body_too_large, MHD_HTTP_CONTENT_TOO_LARGE, 0, 0,
                           true);
    }
    if (state->ruling.status != 0) {
        return send_ruling(server, connection, state, state->ruling.status);
    }
    return answer_document(server, connection, state, std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0);
}

// Called with the raw target as soon as the request line is in: the only
// place libmicrohttpd shows it before decoding.
void* start_request(void*, const char* uri, MHD_Connection*)
{
    auto* state = new request_state;
    keep_for_log(state->target, uri);
    state->decoded = decode_request_path(uri, state->path, sizeof state->path);
    const char* query = std::strchr(uri, '?');
    if (query != nullptr) {
        state->query = query;
    }
    return state;
}

void finish_request(void* closure, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code)
{
    engine& server = *static_cast<engine*>(closure);
    auto* state = static_cast<request_state*>(*context);
    if (state == nullptr) {
        return;
    }
    *context = nullptr;
    if (state->answered) {
        --server.answers_in_progress;
    }
    if (state->from != nullptr && state->socket >= 0) {
        std::lock_guard<std::mutex> hold(state->from->answering_mutex);
        state->from->answering.erase(state->socket);
    }
    if (connection_watch* watch = watch_of(connection)) {
        watch_answer_done(watch);
    }
    if (server.send_timeout_seconds < server.daemon_timeout_seconds) {
        MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, server.daemon_timeout_seconds);
    }
    unsigned status = state->status;
    if (status == 0) {
        // libmicrohttpd answered this request itself, and it is logged here.
        engine_answer_status = 0;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS);
        status = info != nullptr ? info->http_status : 0;
    }
    // Answers libmicrohttpd gave by itself (a header too large) end the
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

engine* engine_start(std::unique_ptr<served_documents> documents, const engine_settings& settings,
                     std::string* problem)
{
    auto server = std::make_unique<engine>();
    server->answers.cache_control =
        settings.max_age_seconds < 0 ? "no-cache" : "max-age=" + std::to_string(settings.max_age_seconds);
    server->answers.fallback_path = settings.fallback;
    server->answers.headers = settings.headers;
    server->dot_files = settings.dot_files;
    server->before_request = settings.before_request;
    server->live_stream = settings.live_stream;
    server->connections.limit = settings.max_connections;
    if (settings.compress_cache_bytes > 0) {
        server->compressed = std::make_unique<compressed_cache>(settings.compress_cache_bytes);
        server->answers.compresses = true;
        if (!server->compressed->start(problem)) {
            return nullptr;
        }
    }
    if (!build_fixed_answers(&server->fixed, server->answers, problem) ||
        !engine_switch(server.get(), std::move(documents), false, problem)) {
        destroy_fixed_answers(&server->fixed);
        return nullptr;
    }
    // libmicrohttpd's own timeout counts silence whatever the connection is
    // doing; the reaper ends connections that take too long to send a
    // request, so libmicrohttpd's is the send timeout, or the longer one when
    // the request timeout is longer (and then a connection with an answer
    // going out gets the send timeout of its own).
    server->send_timeout_seconds = settings.send_timeout_seconds;
    server->daemon_timeout_seconds = std::max(settings.timeout_seconds, settings.send_timeout_seconds);
    if (!linger_start()) {
        *problem = "cannot start the reader of refused bodies";
        destroy_fixed_answers(&server->fixed);
        return nullptr;
    }
    // The error log is how libmicrohttpd tells of the answers it gives itself.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | (SERVE_HAS_EPOLL ? MHD_USE_EPOLL : MHD_USE_POLL) |
                     MHD_USE_ITC | MHD_USE_TURBO | MHD_USE_ERROR_LOG;
    if (settings.live_stream) {
        flags |= MHD_ALLOW_SUSPEND_RESUME;
    }
    bool tls = settings.tls;
    if (tls) {
        flags |= MHD_USE_TLS;
    }
    void* closure = server.get();
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_LISTEN_SOCKET, settings.listen_socket, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(settings.threads), nullptr},
        // The engine shares its own limit out among its threads, and one that
        // reaches its share leaves new connections queued: admit_connection
        // holds the limit, and each thread could take every connection.
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(settings.max_connections * settings.threads), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(server->daemon_timeout_seconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY, nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(start_request), closure},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(finish_request), closure},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(watch_connection), closure},
        {MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, nullptr},
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(note_engine_message), closure},
        // The stricter reading the engine recommends for public servers: a
        // request line split by tabs, among others, is refused.
        {MHD_OPTION_CLIENT_DISCIPLINE_LVL, 1, nullptr},
    };
    if (tls) {
        // Asked at each handshake, so that a reload reaches new connections.
        options.push_back({MHD_OPTION_HTTPS_CERT_CALLBACK, 0, tls_certificate_callback()});
        options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(TLS_PRIORITIES)});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    server->daemon_handle = MHD_start_daemon(flags, 0, admit_connection, closure, handle_request, closure, MHD_OPTION_ARRAY,
                                             options.data(), MHD_OPTION_END);
    if (server->daemon_handle == nullptr) {
        *problem = "cannot start the HTTP engine";
        linger_stop();
        destroy_fixed_answers(&server->fixed);
        return nullptr;
    }
    server->listen_socket = settings.listen_socket;
    server->socket_outlives_server = settings.socket_outlives_server;
    deadlines_start(&server->deadlines, static_cast<int64_t>(settings.timeout_seconds) * 1000);
    return server.release();
}

void engine_stop_accepting(engine* server)
{
    server->stopping = true;
    // Connections the system has queued on the socket were promised an
    // answer; closing it would reset them. New ones are turned away first,
    // so that they try again (and reach a new server sharing the port), and
    // libmicrohttpd takes the queued ones before the socket closes.
    if (!server->socket_outlives_server && serve_refuse_new_connections(server->listen_socket)) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(QUEUE_DRAIN_MS);
        while (serve_queued_connections(server->listen_socket) > 0 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    MHD_socket listener = MHD_quiesce_daemon(server->daemon_handle);
    if (listener != MHD_INVALID_SOCKET) {
        socket_close(static_cast<int>(listener));
    }
}

bool engine_switch(engine* server, std::unique_ptr<served_documents> documents, bool cut_answers,
                   std::string* problem)
{
    std::shared_ptr<site> next;
    if (documents != nullptr) {
        next = build_site(std::move(documents), server->answers, problem);
        if (next == nullptr) {
            return false;
        }
    }
    server->sites.erase(std::remove_if(server->sites.begin(), server->sites.end(),
                                       [](const tracked_site& one) { return one.built.expired(); }),
                        server->sites.end());
    if (next != nullptr) {
        server->sites.push_back({next, next->documents->opened_as()});
    }
    if (server->compressed != nullptr) {
        // The old archive's gzip answers go with it.
        server->compressed->serve(next != nullptr ? std::shared_ptr<const served_documents>(next, next->documents.get())
                                                  : nullptr);
    }
    std::shared_ptr<site> previous = std::atomic_exchange(&server->current_site, next);
    if (cut_answers && previous != nullptr) {
        // Under the lock, so that no socket is shut down after libmicrohttpd
        // has closed it and given its number to another connection.
        std::lock_guard<std::mutex> hold(previous->answering_mutex);
        for (int socket : previous->answering) {
            socket_shutdown(socket);
        }
    }
    return true;
}

size_t engine_cut_rewritten(engine* server)
{
    size_t cut = 0;
    for (tracked_site& one : server->sites) {
        std::shared_ptr<site> live = one.built.lock();
        if (live == nullptr) {
            continue;
        }
        {
            std::lock_guard<std::mutex> hold(live->answering_mutex);
            if (live->answering.empty()) {
                continue;
            }
        }
        // A relink moves the file's times too, but leaves the archive alone:
        // only reading it again tells.
        file_identity now;
        if (!one.lost && identify_descriptor(live->documents->descriptor(), &now) && now != one.checked_as) {
            one.lost = !live->documents->archive_unchanged();
            one.checked_as = now;
        }
        if (one.lost) {
            // Under the lock, as in a switch.
            std::lock_guard<std::mutex> hold(live->answering_mutex);
            for (int socket : live->answering) {
                socket_shutdown(socket);
            }
            cut += live->answering.size();
        }
    }
    return cut;
}

bool engine_drained(engine* server, unsigned idle_grace_ms)
{
    if (server->answers_in_progress > 0) {
        return false;
    }
    return deadlines_all_idle(&server->deadlines, idle_grace_ms);
}

void engine_stop(engine* server)
{
    deadlines_stop(&server->deadlines);
    MHD_stop_daemon(server->daemon_handle);
    server->daemon_handle = nullptr;
    linger_stop();
    server->compressed.reset();
    std::atomic_store(&server->current_site, std::shared_ptr<site>());
    destroy_fixed_answers(&server->fixed);
    delete server;
}
