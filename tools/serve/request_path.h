#pragma once

// Turning a request target into the HTTP path of a document, and what a
// path says about itself.

#include <cstddef>
#include <string>

enum class request_path { usable, too_long, malformed };

// The path of a request target, percent-decoded into out (NUL-terminated),
// then normalised: "." and ".." segments resolved as RFC 3986 does (never
// above the root) and repeated slashes made one, so that every spelling of
// a path names the same document. The target is in origin form ("/a/b?q")
// or absolute form ("http://host/a/b?q"); the query is not part of the
// path. Bad escapes, %00 and control bytes make the target malformed, so
// that no decoding quirk can reach a different document than the bytes say.
// A path that does not fit out names no document; the rest is still
// checked, so a malformed target is reported as such whatever its length.
request_path decode_request_path(const char* target, char* out, size_t out_size);

// Whether a normalised path has a segment starting with "." (/.git/config,
// /.env), other than /.well-known as its first segment: such files are
// linked by accident far more often than on purpose.
bool path_is_hidden(const char* path);

// Whether the path's last segment has a "." in it, as the name of a file
// does and an application's route usually does not.
bool path_names_a_file(const char* path);

// The path percent-encoded for a Location header: every byte but letters,
// digits, "-._~" and "/" as %XX.
std::string encoded_path(const char* path);

// A request's query ("?a=1&b", "?" included; empty for none) as it may
// stand in a Location header, which is a URI reference: the bytes a URI's
// query may hold are kept as the client sent them, a "%" that starts an
// escape included; every other byte (controls, space, "%" alone, quotes,
// bytes over 0x7e) as %XX.
std::string encoded_query(const char* query);
