// Owning pointers for the OpenSSL objects used here, and reading PEM text.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <string_view>

namespace CodeSign::Ssl {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};

using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;

inline void freeCertStack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
inline void freeCertStackShallow(STACK_OF(X509) * stack) { sk_X509_free(stack); }
using Certs = std::unique_ptr<STACK_OF(X509), Deleter<freeCertStack>>;
using CertsView = std::unique_ptr<STACK_OF(X509), Deleter<freeCertStackShallow>>;

// The most certificates a chain (signing or verifying) may hold.
inline constexpr int kMaxChainCertificates = 8;

// A read-only memory BIO over `bytes`, which must outlive it.
Bio memoryBio(std::string_view bytes);
// Every certificate in a PEM text, in order; empty when there are none or any is malformed.
Certs readCertificates(std::string_view pem);
// The subject as one RFC 2253 line (control characters escaped).
std::string subjectLine(const X509* cert);
// The most recent OpenSSL error as text, and the queue cleared.
std::string lastError();

}  // namespace CodeSign::Ssl
