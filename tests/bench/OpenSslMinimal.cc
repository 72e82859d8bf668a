// The yardstick for the daemon's cold start: a minimal dynamically linked C++ program that
// links OpenSSL, prints its version and exits.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdio>

int main() {
    std::printf("%s %p\n", OpenSSL_version(OPENSSL_VERSION), static_cast<const void*>(TLS_method()));
    return 0;
}
