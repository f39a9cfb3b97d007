#pragma once

// The answers prepared ahead of requests: once per archive, each document's
// representations with their tags and headers, the fallback route and the
// 404 page; once per engine, the fixed answers for errors. Requests then
// only choose among them.

#include <microhttpd.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "served_documents.h"
#include "site_rule_answers.h"

// What shapes every prepared answer, from the command line.
struct answer_settings {
    std::string cache_control;           // for documents: "no-cache" or "max-age=N"
    bool compresses = false;             // gzip answers made by the server (compressed_cache.h)
    const char* fallback_path = nullptr; // answers a missing route, when the archive has it
    std::vector<std::pair<std::string, std::string>> headers; // on every answer
};

// One way a document can go out: as stored, or a compressed twin.
struct representation {
    const served_document* document = nullptr;
    std::string type;
    std::string tag;
    const char* encoding = nullptr; // its Content-Encoding, for a twin
    bool varies = false;   // the document has a twin: caches must key on Accept-Encoding
    // Its Cache-Control and _headers fields, as prepared for the document's
    // own path; an answer to another path that wants others is made per
    // request (the engine compares them).
    answer_headers extra;
    // Null for a document read from the file: its answer is made per
    // request, as libmicrohttpd gives each answer from a callback a read
    // buffer of its own, which requests sharing it would take turns on.
    MHD_Response* whole = nullptr;
    MHD_Response* not_modified = nullptr;
    size_t header_bytes = 0; // about how long the 200's header is
};

// The content codings a twin can be in, in the order the library prefers
// them (quillmar_find_for): br is the smaller where a client takes both.
// Answers are built per document at open with the library's twin lookup;
// a request then only asks the library which coding its client takes.
constexpr size_t TWIN_KINDS = 2;
extern const char* const TWIN_ENCODINGS[TWIN_KINDS];

struct document_answers {
    representation plain;
    representation twins[TWIN_KINDS]; // each used when its document is set
    // No twin, and worth compressing: the server makes its gzip form.
    bool compressed_by_server = false;
};

struct compressed_document;

// The gzip form the server made of a document, as plain goes out but for
// its bytes, tag and coding; it points into gzip.
representation compressed_representation(const representation& plain, const compressed_document& gzip);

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
    answer_headers not_found_headers; // what not_found carries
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

// The answers that carry no document, the same for every archive.
struct fixed_answers {
    MHD_Response* not_found = nullptr; // when the archive has no /404.html
    answer_headers not_found_headers;  // what not_found carries
    MHD_Response* bad_request = nullptr;
    MHD_Response* wrong_method = nullptr;
    MHD_Response* unknown_method = nullptr;
    MHD_Response* options_answer = nullptr;
    MHD_Response* body_too_large = nullptr;
    MHD_Response* precondition_failed = nullptr;
    MHD_Response* unavailable = nullptr;
    MHD_Response* shutting_down = nullptr;
};

// Every answer of an archive, or null with a reason in problem.
std::shared_ptr<site> build_site(std::unique_ptr<served_documents> documents, const answer_settings& settings,
                                 std::string* problem);

bool build_fixed_answers(fixed_answers* fixed, const answer_settings& settings, std::string* problem);
void destroy_fixed_answers(fixed_answers* fixed);

// Adds a header line; about how many bytes it takes in the header.
size_t add_header(MHD_Response* response, const char* name, const char* value);

// What every answer of ours carries; the bytes they take.
size_t add_common_headers(MHD_Response* response, const answer_settings& settings);

// An answer's Cache-Control and _headers fields, then the operator's other
// --header lines and what every answer carries; the bytes they take.
size_t add_answer_headers(MHD_Response* response, const answer_headers& extra, const answer_settings& settings);

// The headers of a representation, its type and encoding only with_type
// (a 304 has neither); the bytes of the whole header, about.
size_t add_representation_headers(MHD_Response* response, const site& from, const representation& shown,
                                  bool with_type, const answer_settings& settings);

// When a document's bytes last changed, for Last-Modified and the date
// preconditions: a folder's document has its file's time, an archive's the
// archive file's.
time_t modified_time(const site& from, const served_document& document);

// An answer with data as its body, which must live as long as the answer.
MHD_Response* memory_response(const unsigned char* data, size_t size);
// A 304's: no body, and no length either.
MHD_Response* not_modified_response();

// size bytes of document from first on, from its copy or from the file.
MHD_Response* body_response(const site& from, const served_document& document, uint64_t first, uint64_t size);
