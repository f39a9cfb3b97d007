#pragma once

// Response headers the server keeps to itself: an operator's line (--header)
// or a site's _headers rule beside the server's own would frame an answer
// wrongly, describe the wrong bytes, or make a second value no client can
// choose between.

// Why name (compared without regard to case) is the server's alone, as the
// end of a message ("the server frames its answers itself"); null when an
// operator may set it. Cache-Control is not among them: an operator's
// value replaces the server's own.
const char* reserved_header_reason(const char* name);

