/*
 * Builds ahead of any request every libmicrohttpd response a site can give. For each document
 * there is the stored form plus each compressed twin the library finds, each with an entity tag
 * made from the document's digest, a ready 304, and a ready 200 only when the document's bytes are
 * in memory. The fallback route and /404.html are prepared the same way, and so are the fixed
 * error answers that every archive shares. Bodies come either from the document's copy, unchanged,
 * or from a callback that reads the file through read_unchanged. The header helpers return a rough
 * byte count that ends up in header_bytes.
 */
#include "site_answers.h"

#include <cstring>
#include <strings.h>

#include <quillmar/archive.h>

#include "block_checks.h"
#include "compressed_cache.h"
#include "compression_choice.h"
#include "request_rules.h"
#include "serve_platform.h"
#include "validators.h"

// Indexed by the same kind as document_answers::twins, so twins[0] is always the br twin and
// twins[1] the gzip one.
const char* const TWIN_ENCODINGS[TWIN_KINDS] = {"br", "gzip"};

namespace {

// How much of a body libmicrohttpd asks for at once: whole checked blocks.
constexpr size_t BODY_READ_SIZE = 4 * CHECKED_BLOCK;

// The date line, Content-Length and the status line libmicrohttpd adds.
constexpr size_t ENGINE_HEADER_BYTES = 37 + 30 + 30;

// Fills one representation of one document; a document without a copy gets no prepared 200 (whole
// stays null, header_bytes stays 0), so its answer is made per request.
bool build_representation(const site& from, representation* shown, const served_document& document,
                          const char* type, const char* encoding, bool varies, const answer_headers& extra,
                          const answer_settings& settings, std::string* problem)
{
    shown->document = &document;
    shown->type = type;
    unsigned char digest[32];
    // The digest reads every byte the document goes out with, so a file changed since open fails
    // here, with served_documents' reason already in problem.
    if (!from.documents->digest(document, digest, problem)) {
        return false;
    }
    shown->tag = entity_tag(digest);
    shown->encoding = encoding;
    shown->varies = varies;
    shown->extra = extra;
    if (document.data != nullptr) {
        shown->whole = body_response(from, document, 0, document.size);
    }
    shown->not_modified = not_modified_response();
    // A missing 200 only counts as a failure for a document that has a copy; a missing 304 always
    // does.
    if ((document.data != nullptr && shown->whole == nullptr) || shown->not_modified == nullptr) {
        *problem = std::string("cannot prepare the answer for ") + document.stored->http_path;
        return false;
    }
    if (shown->whole != nullptr) {
        // header_bytes is measured on the 200 only, since that is the answer whose header length
        // matters.
        shown->header_bytes = add_representation_headers(shown->whole, from, *shown, true, settings);
    }
    // The 304 gets the same ETag, Last-Modified, Vary and extra fields, but with_type false leaves
    // out Content-Type, Accept-Ranges and Content-Encoding.
    add_representation_headers(shown->not_modified, from, *shown, false, settings);
    return true;
}

// An empty-bodied answer with at most one header of its own (none when header_name is null) plus
// the common ones; null when the response cannot be made, which the caller checks.
MHD_Response* fixed_response(const char* header_name, const char* header_value, const answer_settings& settings)
{
    MHD_Response* response = memory_response(nullptr, 0);
    if (response != nullptr) {
        if (header_name != nullptr) {
            MHD_add_response_header(response, header_name, header_value);
        }
        add_common_headers(response, settings);
    }
    return response;
}

// Unused twins and documents without a copy leave null responses, which are skipped; the pointers
// are not reset.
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

// The type a document goes out with, as the library decides it for a
// document of an archive.
const char* media_type_of(const served_document& document)
{
    return quillmar_media_type(document.stored);
}

// Every representation of one document: as stored, and each twin the
// archive holds for it.
bool build_document_answers(const site& from, document_answers* choices, const served_document& document,
                            const answer_headers& extra, const answer_settings& settings, std::string* problem)
{
    // The twins are looked up first because whether any exists decides Vary for the plain form
    // too.
    const served_documents& served = *from.documents;
    const served_document* twins[TWIN_KINDS] = {};
    bool varies = false;
    for (size_t kind = 0; kind < TWIN_KINDS; ++kind) {
        twins[kind] = served.twin(document, TWIN_ENCODINGS[kind]);
        varies = varies || twins[kind] != nullptr;
    }
    // A twin goes out with the type of what it decodes to.
    const char* type = media_type_of(document);
    // The server only makes its own gzip form when compression is on and compressed_on_the_fly
    // agrees for this type, size and twin situation; that form also needs Vary on the plain
    // answer.
    choices->compressed_by_server = settings.compresses && compressed_on_the_fly(type, document.size, varies);
    varies = varies || choices->compressed_by_server;
    if (!build_representation(from, &choices->plain, document, type, nullptr, varies, extra, settings, problem)) {
        return false;
    }
    for (size_t kind = 0; kind < TWIN_KINDS; ++kind) {
        // A twin gets the plain document's type and always varies. On failure the partly filled
        // choices still sit in the site, whose destructor frees them.
        if (twins[kind] != nullptr && !build_representation(from, &choices->twins[kind], *twins[kind], type,
                                                            TWIN_ENCODINGS[kind], true, extra, settings, problem)) {
            return false;
        }
    }
    return true;
}

} // namespace

// The estimate is name, ": ", value and CRLF: "ETag" with a 7-byte tag counts 4 + 7 + 4 = 15. The
// count does not depend on whether the library accepted the header.
size_t add_header(MHD_Response* response, const char* name, const char* value)
{
    MHD_add_response_header(response, name, value);
    return std::strlen(name) + std::strlen(value) + 4;
}

// No type sniffing, which could turn a text document into a script, and the
// operator's --header lines.
size_t add_common_headers(MHD_Response* response, const answer_settings& settings)
{
    size_t bytes = add_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto& header : settings.headers) {
        bytes += add_header(response, header.first.c_str(), header.second.c_str());
    }
    return bytes;
}

// The fields in extra come first. Among the operator's headers, Cache-Control is skipped, matched
// case-insensitively, because decide_answer_headers already put the operator's choice into extra.
size_t add_answer_headers(MHD_Response* response, const answer_headers& extra, const answer_settings& settings)
{
    size_t bytes = 0;
    for (const site_header_field& field : extra.fields) {
        bytes += add_header(response, field.first.c_str(), field.second.c_str());
    }
    // The operator's Cache-Control was weighed into extra's.
    bytes += add_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto& header : settings.headers) {
        if (strcasecmp(header.first.c_str(), MHD_HTTP_HEADER_CACHE_CONTROL) != 0) {
            bytes += add_header(response, header.first.c_str(), header.second.c_str());
        }
    }
    return bytes;
}

size_t add_representation_headers(MHD_Response* response, const site& from, const representation& shown,
                                  bool with_type, const answer_settings& settings)
{
    // The count starts with an allowance for the lines libmicrohttpd writes itself.
    size_t bytes = ENGINE_HEADER_BYTES;
    if (with_type) {
        bytes += add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, shown.type.c_str());
        bytes += add_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    }
    bytes += add_header(response, MHD_HTTP_HEADER_ETAG, shown.tag.c_str());
    // An archive's documents share the date text made once in build_site; a folder's document
    // formats its own time on every call.
    bytes += add_header(response, MHD_HTTP_HEADER_LAST_MODIFIED,
                        shown.document->modified_seconds < 0 ? from.last_modified_text.c_str()
                                                             : http_date(modified_time(from, *shown.document)).c_str());
    if (shown.encoding != nullptr && with_type) {
        bytes += add_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, shown.encoding);
    }
    if (shown.varies) {
        bytes += add_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    }
    return bytes + add_answer_headers(response, shown.extra, settings);
}

time_t modified_time(const site& from, const served_document& document)
{
    // A negative modified_seconds (-1) marks an archive's document, which takes the archive file's
    // time.
    return document.modified_seconds < 0 ? from.last_modified : static_cast<time_t>(document.modified_seconds);
}

// The result has no prepared responses and points at gzip.form, so gzip must outlive it; only the
// bytes, tag and coding differ from plain.
representation compressed_representation(const representation& plain, const compressed_document& gzip)
{
    representation shown;
    shown.document = &gzip.form;
    shown.type = plain.type;
    shown.tag = gzip.tag;
    shown.encoding = "gzip";
    shown.varies = true;
    shown.extra = plain.extra;
    return shown;
}

MHD_Response* memory_response(const unsigned char* data, size_t size)
{
    // The bytes stay put as long as their site; nothing is copied.
    return MHD_create_response_from_buffer(size, const_cast<unsigned char*>(data), MHD_RESPMEM_PERSISTENT);
}

MHD_Response* not_modified_response()
{
    // Without the flag the engine adds "Content-Length: 0", which would
    // have to be the 200's length.
    MHD_Response* response = memory_response(nullptr, 0);
    // A response whose flag cannot be set is destroyed here, and callers treat the null as a
    // failure.
    if (response != nullptr && MHD_set_response_options(response, MHD_RF_HEAD_ONLY_RESPONSE, MHD_RO_END) != MHD_YES) {
        MHD_destroy_response(response);
        return nullptr;
    }
    return response;
}

namespace {

// The part of a document without a copy that an answer sends.
struct body_from_file {
    const served_documents* documents;
    const served_document* document;
    // Where this answer's bytes start in the document; libmicrohttpd's positions count from here.
    uint64_t first;
};

// Reads for an answer while its request holds the site, so the documents
// are there. Ending with an error closes the connection: the client has
// fewer bytes than Content-Length said.
ssize_t read_body(void* closure, uint64_t position, char* into, size_t most)
{
    const auto* body = static_cast<const body_from_file*>(closure);
    // libmicrohttpd counts position from the start of this body, so a range answer starting at
    // byte 1000 asks for position 0 and gets document offset 1000.
    size_t got = body->documents->read_unchanged(*body->document, body->first + position,
                                                 reinterpret_cast<unsigned char*>(into), most);
    return got > 0 ? static_cast<ssize_t>(got) : MHD_CONTENT_READER_END_WITH_ERROR;
}

void free_body(void* closure)
{
    // Called by libmicrohttpd when the response it was given to is destroyed; it owns the closure.
    delete static_cast<body_from_file*>(closure);
}

} // namespace

// From the document's copy when it has one, else read from the file and
// checked block by block (served_documents::read_unchanged), over HTTP as
// over HTTPS: sendfile would send whatever the file holds by then.
MHD_Response* body_response(const site& from, const served_document& document, uint64_t first, uint64_t size)
{
    if (document.data != nullptr) {
        // A range of a copy points into the copy itself, with nothing copied.
        return memory_response(document.data + first, static_cast<size_t>(size));
    }
    // Each callback response gets its own closure. It is deleted here only when the response could
    // not be made.
    auto* body = new body_from_file{from.documents.get(), &document, first};
    // libmicrohttpd asks for at most BODY_READ_SIZE bytes per call, so reads cover whole checked
    // blocks.
    MHD_Response* response = MHD_create_response_from_callback(size, BODY_READ_SIZE, read_body, body, free_body);
    if (response == nullptr) {
        delete body;
    }
    return response;
}

// The fallback is left default-constructed when no --fallback document exists, so its null
// responses are skipped.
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

std::shared_ptr<site> build_site(std::unique_ptr<served_documents> documents, const answer_settings& settings,
                                 std::string* problem)
{
    // The documents are moved into the site first because digest and body_response reach them
    // through from.documents.
    auto built = std::make_shared<site>();
    built->documents = std::move(documents);
    const served_documents& served = *built->documents;
    built->last_modified = static_cast<time_t>(served.identity().modified_seconds);
    built->last_modified_text = http_date(built->last_modified);
    const std::vector<served_document>& all = served.all();
    // answers[i] belongs to all()[i]; requests rely on this index match.
    built->answers.resize(all.size());
    const site_headers& rules = served.rules().headers;
    for (size_t i = 0; i < all.size(); ++i) {
        // Rules match against the percent-encoded path, so "/a b.html" is looked up as
        // "/a%20b.html".
        answer_headers extra = decide_answer_headers(rules, rules_path(all[i].stored->http_path),
                                                     settings.cache_control.c_str(), settings.headers,
                                                     answer_role::own_document);
        if (!build_document_answers(*built, &built->answers[i], all[i], extra, settings, problem)) {
            // Returning null drops the shared site, whose destructor frees every response made so
            // far.
            return nullptr;
        }
    }
    // A route of a single-page application: the browser must ask again
    // each time, whatever --max-age says, or it keeps an old application.
    // Prepared without the site's rules, which depend on the path asked for.
    const site_headers no_rules;
    // Without --fallback, or when the archive lacks that path, fallback stays empty.
    const served_document* routes = settings.fallback_path != nullptr ? served.find(settings.fallback_path) : nullptr;
    if (routes != nullptr &&
        !build_document_answers(*built, &built->fallback, *routes,
                                decide_answer_headers(no_rules, "", "no-cache", settings.headers, answer_role::stand_in),
                                settings, problem)) {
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
        // With no rules, only the operator's Cache-Control can override "no-cache", and an
        // immutable one is turned into "no-cache" all the same.
        built->not_found_headers =
            decide_answer_headers(no_rules, "", "no-cache", settings.headers, answer_role::stand_in);
        add_answer_headers(built->not_found, built->not_found_headers, settings);
    }
    return built;
}

bool build_fixed_answers(fixed_answers* fixed, const answer_settings& settings, std::string* problem)
{
    // A not-found answer is never kept for good, whatever the operator's
    // Cache-Control says.
    fixed->not_found = memory_response(nullptr, 0);
    if (fixed->not_found != nullptr) {
        // The server default is null here, so without an operator Cache-Control the answer carries
        // none.
        fixed->not_found_headers =
            decide_answer_headers(site_headers(), "", nullptr, settings.headers, answer_role::stand_in);
        add_answer_headers(fixed->not_found, fixed->not_found_headers, settings);
    }
    // Every response is made before any is checked; a null one makes the call fail, and whatever
    // was made is left for destroy_fixed_answers.
    fixed->bad_request = fixed_response(MHD_HTTP_HEADER_CONNECTION, "close", settings);
    fixed->wrong_method = fixed_response(MHD_HTTP_HEADER_ALLOW, ALLOWED_METHODS, settings);
    fixed->unknown_method = fixed_response(MHD_HTTP_HEADER_ALLOW, ALLOWED_METHODS, settings);
    fixed->options_answer = fixed_response(MHD_HTTP_HEADER_ALLOW, ALLOWED_METHODS, settings);
    fixed->body_too_large = fixed_response(MHD_HTTP_HEADER_CONNECTION, "close", settings);
    fixed->precondition_failed = fixed_response(nullptr, nullptr, settings);
    fixed->unavailable = fixed_response(MHD_HTTP_HEADER_RETRY_AFTER, "60", settings);
    fixed->shutting_down = fixed_response(MHD_HTTP_HEADER_CONNECTION, "close", settings);
    // A failed not_found skipped its headers above and is caught here with the rest.
    for (MHD_Response* response :
         {fixed->not_found, fixed->bad_request, fixed->wrong_method, fixed->unknown_method, fixed->options_answer,
          fixed->body_too_large, fixed->precondition_failed, fixed->unavailable, fixed->shutting_down}) {
        if (response == nullptr) {
            *problem = "cannot prepare the error answers";
            return false;
        }
    }
    return true;
}

void destroy_fixed_answers(fixed_answers* fixed)
{
    // Each pointer is nulled after it is destroyed, so a partly built set or a second call frees
    // nothing twice.
    for (MHD_Response** response :
         {&fixed->not_found, &fixed->bad_request, &fixed->wrong_method, &fixed->unknown_method, &fixed->options_answer,
          &fixed->body_too_large, &fixed->precondition_failed, &fixed->unavailable, &fixed->shutting_down}) {
        if (*response != nullptr) {
            MHD_destroy_response(*response);
        }
        *response = nullptr;
    }
}
