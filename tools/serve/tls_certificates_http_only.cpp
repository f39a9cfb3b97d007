#include "tls_certificates.h"

// A build without TLS (QUILLMAR_SERVE_TLS off, as on Windows: Debian has no
// GnuTLS for MinGW-w64) refuses --cert as an option it does not have.

const bool TLS_BUILT_IN = false;
const char* const TLS_PRIORITIES = "";

bool tls_use_certificate(const std::string&, const std::string&, std::string*, std::string* problem)
{
    *problem = "this build serves HTTP only";
    return false;
}

void* tls_certificate_callback()
{
    return nullptr;
}
