#pragma once

// The Content-Type a document goes out with.

// The stored type, unless it is "unknown" (what the linker writes for an
// extension it has no type for), empty, or could not be sent as a header
// value; then the type of the path's extension from a table of common web
// types, or application/octet-stream. Text types from the table name UTF-8.
const char* served_media_type(const char* stored_type, const char* http_path);

// Only the table: the type for the path's extension (case-insensitive), or
// null when the table has none.
const char* media_type_for_extension(const char* http_path);
