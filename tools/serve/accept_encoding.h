#pragma once

// Whether an Accept-Encoding value lets bytes in a content coding ("gzip",
// "br") be sent: it names the coding (gzip also as x-gzip) or "*" with a
// quality above zero, and does not refuse the coding explicitly.
bool accepts_encoding(const char* header, const char* coding);
