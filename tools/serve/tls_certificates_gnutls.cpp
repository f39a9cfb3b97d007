#include "tls_certificates.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "certificate_dates.h"

namespace {

// Longer chains than this are not worth sending.
constexpr unsigned LONGEST_CHAIN = 16;

struct credentials {
    gnutls_pcert_st chain[LONGEST_CHAIN];
    unsigned length = 0;
    gnutls_privkey_t key = nullptr;

    credentials() = default;
    credentials(const credentials&) = delete;
    credentials& operator=(const credentials&) = delete;
    ~credentials()
    {
        for (unsigned i = 0; i < length; ++i) {
            gnutls_pcert_deinit(&chain[i]);
        }
        if (key != nullptr) {
            gnutls_privkey_deinit(key);
        }
    }
};

// A handshake may still use the ones it was given after a reload, and
// GnuTLS says nothing of when it is done with them: every pair loaded stays
// until the process ends. A reload adds a few KiB.
std::mutex loaded_mutex;
std::vector<std::unique_ptr<credentials>> loaded;
std::atomic<credentials*> in_use{nullptr};

gnutls_datum_t datum_of(const std::string& text)
{
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

int pick_certificate(gnutls_session_t, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
                     gnutls_pcert_st** chain, unsigned int* length, gnutls_privkey_t* key)
{
    credentials* current = in_use.load();
    if (current == nullptr) {
        return -1;
    }
    *chain = current->chain;
    *length = current->length;
    *key = current->key;
    return 0;
}

// What the first certificate's dates say of it now; empty when they cannot
// be read, which the handshake then shows the client.
std::string date_warning(const gnutls_pcert_st& first)
{
    gnutls_x509_crt_t certificate = nullptr;
    std::string warning;
    if (gnutls_x509_crt_init(&certificate) >= 0 &&
        gnutls_x509_crt_import(certificate, &first.cert, GNUTLS_X509_FMT_DER) >= 0) {
        time_t not_before = gnutls_x509_crt_get_activation_time(certificate);
        time_t not_after = gnutls_x509_crt_get_expiration_time(certificate);
        if (not_before != static_cast<time_t>(-1) && not_after != static_cast<time_t>(-1)) {
            warning = certificate_date_warning(not_before, not_after, std::time(nullptr));
        }
    }
    if (certificate != nullptr) {
        gnutls_x509_crt_deinit(certificate);
    }
    return warning;
}

} // namespace

const bool TLS_BUILT_IN = true;

const char* const TLS_PRIORITIES = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:"
                                   "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-MAC-ALL:+AEAD:"
                                   "%SERVER_PRECEDENCE";

bool tls_use_certificate(const std::string& certificate_pem, const std::string& key_pem, std::string* warning,
                         std::string* problem)
{
    gnutls_datum_t chain_text = datum_of(certificate_pem);
    gnutls_datum_t key_text = datum_of(key_pem);
    // GnuTLS checks here that the key belongs to the chain's first
    // certificate, which the pieces below do not.
    gnutls_certificate_credentials_t trial = nullptr;
    bool usable = gnutls_certificate_allocate_credentials(&trial) >= 0 &&
                  gnutls_certificate_set_x509_key_mem(trial, &chain_text, &key_text, GNUTLS_X509_FMT_PEM) >= 0;
    if (trial != nullptr) {
        gnutls_certificate_free_credentials(trial);
    }
    if (!usable) {
        *problem = "the certificate and key are not a usable PEM pair";
        return false;
    }
    auto made = std::make_unique<credentials>();
    unsigned length = LONGEST_CHAIN;
    int failed = gnutls_pcert_list_import_x509_raw(made->chain, &length, &chain_text, GNUTLS_X509_FMT_PEM, 0);
    if (failed < 0) {
        *problem = std::string("the certificate is not usable: ") + gnutls_strerror(failed);
        return false;
    }
    made->length = length;
    failed = gnutls_privkey_init(&made->key);
    if (failed >= 0) {
        failed = gnutls_privkey_import_x509_raw(made->key, &key_text, GNUTLS_X509_FMT_PEM, nullptr, 0);
    }
    if (failed < 0) {
        *problem = std::string("the key is not usable: ") + gnutls_strerror(failed);
        return false;
    }
    *warning = length > 0 ? date_warning(made->chain[0]) : std::string();
    std::lock_guard<std::mutex> hold(loaded_mutex);
    in_use = made.get();
    loaded.push_back(std::move(made));
    return true;
}

void* tls_certificate_callback()
{
    gnutls_certificate_retrieve_function2* callback = pick_certificate;
    return reinterpret_cast<void*>(callback);
}
