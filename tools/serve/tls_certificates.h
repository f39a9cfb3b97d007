#pragma once

// The certificate chain and key HTTPS answers with, replaceable while the
// server runs: libmicrohttpd asks for them at each handshake, so a reload
// reaches new connections at once and leaves open ones alone.

#include <string>

// Whether this build speaks HTTPS at all; without it --cert is refused.
extern const bool TLS_BUILT_IN;

// The protocols and suites HTTPS offers, in GnuTLS's priority syntax: TLS
// 1.2 and 1.3 only, ECDHE key exchange and AEAD ciphers only, the server's
// order first.
extern const char* const TLS_PRIORITIES;

// Makes this PEM chain and key the ones handshakes use from now on. False
// with a reason, and the ones before kept, when GnuTLS does not take them.
// A first certificate that has expired or is not valid yet is taken all the
// same, with what is wrong with it in warning (empty otherwise).
bool tls_use_certificate(const std::string& certificate_pem, const std::string& key_pem, std::string* warning,
                         std::string* problem);

// The GnuTLS certificate callback for MHD_OPTION_HTTPS_CERT_CALLBACK.
void* tls_certificate_callback();
