// Small OpenSSL helpers shared by signing and verification.
#include "OpenSsl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

#include "CodeSign/CodeSign.h"

namespace CodeSign::Ssl {

Bio memoryBio(std::string_view bytes) {
    // BIO_new_mem_buf takes an int length and treats a negative one as a request to measure a C
    // string, so larger sizes must not reach the cast.
    if (bytes.size() > INT_MAX) return nullptr;
    return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

Certs readCertificates(std::string_view pem) {
    Bio bio = memoryBio(pem);
    Certs certs(sk_X509_new_null());
    if (!bio || !certs) return nullptr;
    // An error left by an earlier call must not be mistaken for the reason this loop stopped.
    ERR_clear_error();
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (sk_X509_push(certs.get(), cert) <= 0) {
            // A failed push leaves the certificate with the caller, so the stack's deleter would
            // not free it.
            X509_free(cert);
            return nullptr;
        }
        // A ninth certificate rejects the whole text; the list is not cut short.
        if (sk_X509_num(certs.get()) > kMaxChainCertificates) return nullptr;
    }
    // Reading stops with "no start line" at the end of the text; any other error is a bad block.
    const unsigned long err = ERR_peek_last_error();
    const bool cleanEnd = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    // A damaged block after good ones also gives null, never a partial list.
    if (!cleanEnd || sk_X509_num(certs.get()) == 0) return nullptr;
    return certs;
}

std::string subjectLine(const X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The BIO owns `data`, so the text is copied before the BIO is freed.
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string lastError() {
    const unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    if (err == 0) return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(err, text, sizeof text);
    return text;
}

}  // namespace CodeSign::Ssl

namespace CodeSign {

void releaseThreadState() { OPENSSL_thread_stop(); }

}  // namespace CodeSign
