#pragma once

// Whether an Accept-Encoding value lets gzip bytes be sent: it names gzip
// (or "*") with a quality above zero, and does not refuse gzip explicitly.
bool accepts_gzip(const char* header);
