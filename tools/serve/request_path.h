#pragma once

// Turning a request target into the HTTP path of a document.

#include <cstddef>

enum class request_path { usable, too_long, malformed };

// The path of a request target, percent-decoded into out (NUL-terminated).
// The target is in origin form ("/a/b?q") or absolute form
// ("http://host/a/b?q"); the query is not part of the path. Bad escapes,
// %00 and control bytes make the target malformed, so that no decoding
// quirk can reach a different document than the bytes say. A path that does
// not fit out names no document; the rest is still checked, so a malformed
// target is reported as such whatever its length.
request_path decode_request_path(const char* target, char* out, size_t out_size);
