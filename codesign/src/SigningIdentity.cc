// Signing: a code directory for the code's digests, wrapped in a CMS SignedData that carries the
// signer's chain, followed by the trailer that locates it.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "CodeSign/SigningIdentity.h"
#include "CodeSign/Verifier.h"
#include "Format.h"
#include "Io.h"
#include "OpenSsl.h"

namespace CodeSign {

struct SigningIdentity::Impl {
    Ssl::Key key;
    Ssl::Certs chain;  // leaf first
};

namespace {

// Refuses encrypted keys instead of prompting on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

Format::Digest sha256(std::string_view bytes) {
    Format::Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256: " + Ssl::lastError());
    return digest;
}

// A chunked code directory without hashes yet.
Format::CodeDirectory newDirectory(std::string_view identifier, std::uint64_t codeLength) {
    if (!Format::isValidIdentifier(identifier))
        throw std::invalid_argument(
            "identifier must be 1 to 255 printable ASCII characters without space, '\"' or '\\'");
    if (codeLength > Verifier::kMaxCodeSize)
        throw std::invalid_argument("code larger than 1 GiB: verifiers refuse it");
    Format::CodeDirectory directory;
    directory.identifier = identifier;
    directory.codeLength = codeLength;
    directory.chunkHashes.reserve(static_cast<std::size_t>(Format::chunkCount(codeLength)));
    return directory;
}

}  // namespace

SigningIdentity::SigningIdentity(std::string_view keyPem, std::string_view chainPem)
    : impl_(std::make_unique<Impl>()) {
    Ssl::Bio keyBio = Ssl::memoryBio(keyPem);
    if (keyBio) impl_->key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
    if (!impl_->key) {
        ERR_clear_error();
        throw std::runtime_error("signing key: not an unencrypted PEM private key");
    }
    impl_->chain = Ssl::readCertificates(chainPem);
    // One place is kept for the anchor, which the chain does not carry.
    if (!impl_->chain || sk_X509_num(impl_->chain.get()) >= Ssl::kMaxChainCertificates)
        throw std::runtime_error("signing chain: expected 1 to 7 PEM certificates, leaf first");
    if (X509_check_private_key(sk_X509_value(impl_->chain.get(), 0), impl_->key.get()) != 1) {
        ERR_clear_error();
        throw std::runtime_error("signing key does not belong to the first certificate of the chain");
    }
}

SigningIdentity::~SigningIdentity() = default;
SigningIdentity::SigningIdentity(SigningIdentity&&) noexcept = default;
SigningIdentity& SigningIdentity::operator=(SigningIdentity&&) noexcept = default;

std::string SigningIdentity::signatureBlock(const std::string& content, std::uint64_t codeLength) const {
    Ssl::Bio contentBio = Ssl::memoryBio(content);
    Ssl::CertsView intermediates(sk_X509_new_null());
    if (!contentBio || !intermediates) throw std::runtime_error("out of memory");
    for (int i = 1; i < sk_X509_num(impl_->chain.get()); ++i) {
        if (sk_X509_push(intermediates.get(), sk_X509_value(impl_->chain.get(), i)) <= 0)
            throw std::runtime_error("out of memory");
    }
    Ssl::Cms cms(CMS_sign(sk_X509_value(impl_->chain.get(), 0), impl_->key.get(), intermediates.get(),
                          contentBio.get(), CMS_BINARY | CMS_NOSMIMECAP));
    if (!cms) throw std::runtime_error("CMS signing failed: " + Ssl::lastError());
    unsigned char* der = nullptr;
    const int derLength = i2d_CMS_ContentInfo(cms.get(), &der);
    if (derLength <= 0) throw std::runtime_error("CMS encoding failed: " + Ssl::lastError());
    std::string block(reinterpret_cast<char*>(der), static_cast<std::size_t>(derLength));
    OPENSSL_free(der);
    if (block.size() > Format::kMaxBlockSize) throw std::runtime_error("signature block too large");
    block += Format::encodeTrailer({codeLength, block.size()});
    return block;
}

std::string SigningIdentity::sign(std::string_view code, std::string_view identifier,
                                  CodeDirectoryVersion version) const {
    Format::CodeDirectory directory = newDirectory(identifier, code.size());
    if (version == CodeDirectoryVersion::whole) {
        directory.version = Format::kCodeDirectoryWhole;
        directory.digest = sha256(code);
    } else {
        for (std::size_t at = 0; at < code.size(); at += Format::kChunkSize)
            directory.chunkHashes.push_back(sha256(code.substr(at, Format::kChunkSize)));
    }
    return std::string(code) + signatureBlock(Format::encodeCodeDirectory(directory), code.size());
}

void SigningIdentity::signFile(int in, std::uint64_t codeLength, int out, std::string_view identifier) const {
    Format::CodeDirectory directory = newDirectory(identifier, codeLength);
    Ssl::MdCtx md(EVP_MD_CTX_new());
    if (!md) throw std::runtime_error("out of memory");
    std::vector<unsigned char> buffer(Io::kStreamChunk);
    // Reads never cross a chunk boundary (the chunk size is a multiple of the read size).
    for (std::uint64_t offset = 0; offset < codeLength;) {
        if (offset % Format::kChunkSize == 0 && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 setup failed");
        const auto chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(codeLength - offset, buffer.size()));
        if (const int err = Io::readAt(in, buffer.data(), chunk, offset))
            throw std::system_error(err, std::generic_category(), "read");
        if (EVP_DigestUpdate(md.get(), buffer.data(), chunk) != 1) throw std::runtime_error("SHA-256 failed");
        if (const int err = Io::writeAll(out, buffer.data(), chunk))
            throw std::system_error(err, std::generic_category(), "write");
        offset += chunk;
        if (offset % Format::kChunkSize == 0 || offset == codeLength) {
            Format::Digest& hash = directory.chunkHashes.emplace_back();
            unsigned int size = 0;
            if (EVP_DigestFinal_ex(md.get(), hash.data(), &size) != 1 || size != hash.size())
                throw std::runtime_error("SHA-256 failed");
        }
    }
    const std::string block = signatureBlock(Format::encodeCodeDirectory(directory), codeLength);
    if (const int err = Io::writeAll(out, block.data(), block.size()))
        throw std::system_error(err, std::generic_category(), "write");
}

}  // namespace CodeSign
