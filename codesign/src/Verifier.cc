// Verification of an embedded signature: locate the block from the trailer, verify the CMS
// signature with the signer certificate it carries, chain that certificate to the one anchor,
// check its usage, and only then hash the code (whole, or in chunks by several threads) and
// compare it with the signed digests.
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <variant>
#include <vector>

#include "Chunks.h"
#include "CodeSign/Verifier.h"
#include "Format.h"
#include "Io.h"
#include "OpenSsl.h"

namespace CodeSign {

namespace detail {
// Must be NUL-terminated, because builtIn() turns it into a string_view without giving a length.
extern const char kBuiltInAnchorPem[];
}

namespace {

// The anchor and a store that holds nothing else.
struct Trust {
    // Kept beside the store so that chainProblem() can compare the end of a chain with it
    // directly.
    Ssl::Cert anchor;
    Ssl::Store store;
};

using Status = Examination::Status;

// Leaves `facts` at its defaults, so an examination that stops early reports nothing about the
// signer.
Examination failure(Status status, std::string error) {
    Examination result;
    result.status = status;
    result.error = std::move(error);
    return result;
}

Examination ioFailure(const char* what, int err) {
    return failure(Status::ioError, std::string(what) + ": " + std::strerror(err));
}

// Every OU of the subject, as UTF-8; nullopt if one cannot be converted.
std::optional<std::vector<std::string>> organisationalUnits(X509* cert) {
    std::vector<std::string> units;
    const X509_NAME* name = X509_get_subject_name(cert);
    // Each search resumes after index i, and -1 starts at the first entry. With OUs at entries 2
    // and 4, i runs through 2 and 4 and then turns negative, which ends the loop. Repeated OUs are
    // all kept, which matters to requirements that accept exactly one.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, i)) >= 0;) {
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
        if (length < 0) return std::nullopt;
        // The explicit length keeps a NUL byte inside the name from cutting it short.
        units.emplace_back(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
        OPENSSL_free(utf8);
    }
    return units;
}

// One DER tag-length header at `at`, with definite lengths only; false if malformed or past the end.
struct DerHeader {
    unsigned char tag = 0;
    // Bytes taken by the tag and the length field together; `length` counts only the value after
    // them.
    std::size_t headerLength = 0;
    std::size_t length = 0;
};
bool readDerHeader(std::string_view der, std::size_t at, DerHeader& out) {
    if (at + 2 > der.size()) return false;
    out.tag = static_cast<unsigned char>(der[at]);
    const auto first = static_cast<unsigned char>(der[at + 1]);
    out.headerLength = 2;
    out.length = first;
    // Long form: the low seven bits give the number of length bytes. For 30 82 01 0A, count is 2,
    // the length is 0x010A = 266 and the header takes 4 bytes.
    if (first & 0x80) {
        const std::size_t count = first & 0x7f;
        // A count of 0 is the indefinite form, which DER does not allow. The limit of 4 keeps the
        // length within 32 bits.
        if (count == 0 || count > 4 || at + 2 + count > der.size()) return false;
        out.length = 0;
        for (std::size_t i = 0; i < count; ++i)
            out.length = out.length << 8 | static_cast<unsigned char>(der[at + 2 + i]);
        out.headerLength += count;
    }
    // The header is already known to lie inside `der`, so the subtraction cannot wrap, whereas
    // adding a huge length to `at` could overflow.
    return out.length <= der.size() - at - out.headerLength;
}

// Steps through DER headers from the start of a structure; every step is bounds-checked.
class DerCursor {
public:
    explicit DerCursor(std::string_view der) : der_(der) {}

    // Looks without moving, for fields that may be absent.
    bool at(unsigned char tag) const {
        DerHeader h;
        return readDerHeader(der_, pos_, h) && h.tag == tag;
    }
    // Moves into the constructed value with `tag`.
    bool enter(unsigned char tag) { return step(tag, false); }
    // Moves past the value with `tag`.
    bool skip(unsigned char tag) { return step(tag, true); }
    // Reads a one-byte INTEGER.
    bool smallInteger(int& value) {
        DerHeader h;
        // Only the encoding with a single value byte is taken: version 3 is 02 01 03, and the
        // cursor moves on by three bytes.
        if (!readDerHeader(der_, pos_, h) || h.tag != 0x02 || h.length != 1) return false;
        value = static_cast<unsigned char>(der_[pos_ + h.headerLength]);
        pos_ += h.headerLength + 1;
        return true;
    }

private:
    // Entering moves past the header only, skipping moves past header and value: on 30 03 02 01 05
    // that is 2 or 5 bytes. The end of an entered value is not remembered, so the cursor may run
    // on into what follows it. On a mismatch the position stays unchanged.
    bool step(unsigned char tag, bool overValue) {
        DerHeader h;
        if (!readDerHeader(der_, pos_, h) || h.tag != tag) return false;
        pos_ += h.headerLength + (overValue ? h.length : 0);
        return true;
    }

    std::string_view der_;
    std::size_t pos_ = 0;
};

// The version fields of SignedData and of its (single) SignerInfo. The signature covers neither
// and OpenSSL does not check them, so they are read here to refuse any altered value.
std::optional<std::pair<int, int>> cmsVersions(std::string_view der) {
    // Expects a block that OpenSSL has already decoded; examineFile() keeps that order.
    DerCursor c(der);
    int signedDataVersion = 0, signerInfoVersion = 0;
    // ContentInfo { contentType, [0] SignedData { version, digestAlgorithms, encapContentInfo, ...
    if (!(c.enter(0x30) && c.skip(0x06) && c.enter(0xa0) && c.enter(0x30) &&
          c.smallInteger(signedDataVersion) && c.skip(0x31) && c.skip(0x30)))
        return std::nullopt;
    // Both fields are optional, so they are looked for first. The skip cannot fail then, because
    // at() has just read the same header.
    if (c.at(0xa0)) c.skip(0xa0);  // certificates
    if (c.at(0xa1)) c.skip(0xa1);  // revocation information
    // ... signerInfos SET { SignerInfo { version, ...
    if (!(c.enter(0x31) && c.enter(0x30) && c.smallInteger(signerInfoVersion))) return std::nullopt;
    return std::pair{signedDataVersion, signerInfoVersion};
}

int algorithmNid(const X509_ALGOR* algorithm) {
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    // An unknown identifier gives NID_undef, which neither list of accepted algorithms contains.
    return OBJ_obj2nid(oid);
}

// A known signature algorithm; one that names its digest (ecdsa-with-SHA256, ...) must name
// the signer's digest, since OpenSSL would otherwise ignore the mismatch.
bool isAcceptedSignatureAlgorithm(const X509_ALGOR* algorithm, int digestNid) {
    const int nid = algorithmNid(algorithm);
    switch (nid) {
        // These identifiers name no digest of their own, so there is nothing to compare with
        // `digestNid`.
        case NID_rsaEncryption:
        case NID_rsassaPss:
        case NID_ED25519:
            return true;
        case NID_ecdsa_with_SHA256:
        case NID_ecdsa_with_SHA384:
        case NID_ecdsa_with_SHA512:
        case NID_sha256WithRSAEncryption:
        case NID_sha384WithRSAEncryption:
        case NID_sha512WithRSAEncryption: {
            int named = NID_undef, key = NID_undef;
            // ecdsa-with-SHA256 yields NID_sha256 in `named`; together with a signer digest of
            // SHA-384 it is refused.
            return OBJ_find_sigid_algs(nid, &named, &key) == 1 && named == digestNid;
        }
        default:
            return false;
    }
}

bool isAcceptedDigest(const X509_ALGOR* algorithm) {
    const int nid = algorithmNid(algorithm);
    return nid == NID_sha256 || nid == NID_sha384 || nid == NID_sha512;
}

// A leaf fit for code signing: not a CA, key usage digitalSignature, extended usage codeSigning.
// OpenSSL has no code-signing purpose, so the extensions are read here.
std::optional<std::string> leafUsageProblem(X509* leaf) {
    const uint32_t flags = X509_get_extension_flags(leaf);
    if (flags & EXFLAG_INVALID) return "signer certificate has invalid extensions";
    if (flags & EXFLAG_CA) return "signer certificate is a CA certificate";
    // The flag has to be tested as well: for a certificate without the extension
    // X509_get_key_usage() returns all bits set, which would pass the second test. The same holds
    // for the extended usage below.
    if (!(flags & EXFLAG_KUSAGE) || !(X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE))
        return "signer certificate does not allow digital signatures";
    if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN))
        return "signer certificate is not for code signing";
    return std::nullopt;
}

// Verifies `leaf` to the anchor alone, with the certificates from the signature as untrusted
// intermediates. Validity periods are not checked (FORMAT.md, "Time"). On success `subjects`
// holds the chain, leaf first.
std::optional<std::string> chainProblem(X509* leaf, STACK_OF(X509) * untrusted, const Trust& trust,
                                        std::vector<std::string>& subjects) {
    // Every return below is a reason for refusal, except the final nullopt, which means the chain
    // and the leaf's usage are both accepted.
    Ssl::StoreCtx ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), trust.store.get(), leaf, untrusted) != 1)
        return "cannot set up certificate verification";
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME);
    // Without this flag a chain has to run up to a self-signed root.
    X509_VERIFY_PARAM_clear_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_depth(param, Ssl::kMaxChainCertificates);
    if (X509_verify_cert(ctx.get()) != 1) {
        // Emptying the error queue loses nothing here, because the reason is read from the
        // context.
        ERR_clear_error();
        return std::string("certificate chain: ") +
               X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    }
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    const int length = chain ? sk_X509_num(chain) : 0;
    // A length of 1 would mean that the leaf is the anchor itself, so at least one issuing step is
    // required.
    if (length < 2 || X509_cmp(sk_X509_value(chain, length - 1), trust.anchor.get()) != 0)
        return "certificate chain does not end at the trust anchor";
    for (int i = 1; i < length; ++i) {
        // Starts at 1 because the leaf must not be a CA. Only a return of 1 counts: the other
        // non-zero values stand for certificates accepted as CAs without a CA basic constraint.
        if (X509_check_ca(sk_X509_value(chain, i)) != 1) return "certificate chain holds a non-CA issuer";
    }
    if (auto problem = leafUsageProblem(leaf)) return problem;
    // Filled only after every check has passed; on failure the caller builds its own list.
    subjects.clear();
    for (int i = 0; i < length; ++i) subjects.push_back(Ssl::subjectLine(sk_X509_value(chain, i)));
    return std::nullopt;
}

// SHA-256 of the first `length` bytes of the file, streamed through a reused buffer.
int hashCode(int fd, std::uint64_t length, Format::Digest& digest) {
    Ssl::MdCtx md(EVP_MD_CTX_new());
    // OpenSSL failures are reported as ENOMEM so that callers handle a single errno-style result.
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return ENOMEM;
    // Small files get a buffer of their own size. With length 0 the loop does not run and the
    // digest is that of empty input.
    std::vector<unsigned char> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, Io::kStreamChunk)));
    for (std::uint64_t offset = 0; offset < length;) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, buffer.size()));
        if (const int err = Io::readAt(fd, buffer.data(), chunk, offset)) return err;
        EVP_DigestUpdate(md.get(), buffer.data(), chunk);
        offset += chunk;
    }
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(md.get(), digest.data(), &size) != 1 || size != digest.size()) return ENOMEM;
    return 0;
}

// A step of the examination: what it found, or the examination's answer when it stops there.
template <typename T>
using Step = std::variant<T, Examination>;

// The trailer at the end of the file and the signature block it points to.
struct SignatureBytes {
    Format::Trailer trailer;
    std::string block;
};

Step<SignatureBytes> readSignature(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return ioFailure("cannot stat file", errno);
    if (!S_ISREG(st.st_mode)) return failure(Status::invalid, "not a regular file");
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    if (fileSize < Format::kTrailerSize) return failure(Status::notSigned, "no signature");

    std::string trailerBytes(Format::kTrailerSize, '\0');
    if (const int err =
            Io::readAt(fd, trailerBytes.data(), trailerBytes.size(), fileSize - Format::kTrailerSize))
        return ioFailure("cannot read signature trailer", err);
    if (!Format::hasTrailerMagic(trailerBytes)) return failure(Status::notSigned, "no signature");
    std::string why;
    const auto trailer = Format::parseTrailer(trailerBytes, fileSize, &why);
    if (!trailer) return failure(Status::invalid, why);
    if (trailer->codeLength > Verifier::kMaxCodeSize) return failure(Status::invalid, "code too large");

    SignatureBytes found{*trailer, std::string(static_cast<std::size_t>(trailer->blockLength), '\0')};
    if (const int err = Io::readAt(fd, found.block.data(), found.block.size(), trailer->codeLength))
        return ioFailure("cannot read signature block", err);
    return found;
}

// The CMS structure of the block, verified with the signer certificate it carries (whether
// that certificate is trusted is the next step's question), and the code directory it signs.
struct SignedDirectory {
    Ssl::Cms cms;
    Ssl::Certs carried;  // every certificate the block carries
    Format::CodeDirectory directory;
};

Step<SignedDirectory> verifyCms(const std::string& block, std::uint64_t codeLength) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(block.data());
    Ssl::Cms cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(block.size())));
    if (!cms || cursor != reinterpret_cast<const unsigned char*>(block.data() + block.size())) {
        ERR_clear_error();
        return failure(Status::invalid, "signature block is not a DER CMS structure");
    }
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data)
        return failure(Status::invalid, "signature block is not signed data");
    STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(cms.get());
    if (!signerInfos || sk_CMS_SignerInfo_num(signerInfos) != 1)
        return failure(Status::invalid, "signature must have exactly one signer");
    CMS_SignerInfo* signerInfo = sk_CMS_SignerInfo_value(signerInfos, 0);
    X509_ALGOR* digestAlgorithm = nullptr;
    X509_ALGOR* signatureAlgorithm = nullptr;
    CMS_SignerInfo_get0_algs(signerInfo, nullptr, nullptr, &digestAlgorithm, &signatureAlgorithm);
    if (!digestAlgorithm || !isAcceptedDigest(digestAlgorithm) || !signatureAlgorithm ||
        !isAcceptedSignatureAlgorithm(signatureAlgorithm, algorithmNid(digestAlgorithm)))
        return failure(Status::invalid, "signature uses an unaccepted algorithm");
    // RFC 5652: version 1 with an issuer-and-serial signer identifier, 3 with a key identifier.
    ASN1_OCTET_STRING* keyId = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    if (CMS_SignerInfo_get0_signer_id(signerInfo, &keyId, &issuer, &serial) != 1)
        return failure(Status::invalid, "signature has no signer identifier");
    const int expectedVersion = keyId ? 3 : 1;
    if (cmsVersions(block) != std::pair{expectedVersion, expectedVersion})
        return failure(Status::invalid, "signature block has unexpected version fields");
    Ssl::Certs carried(CMS_get1_certs(cms.get()));
    if (!carried || sk_X509_num(carried.get()) > Ssl::kMaxChainCertificates)
        return failure(Status::invalid, "signature carries no or too many certificates");

    Ssl::Bio content(BIO_new(BIO_s_mem()));
    if (!content) return failure(Status::invalid, "out of memory");
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, content.get(),
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        ERR_clear_error();
        return failure(Status::invalid, "signature does not verify");
    }
    char* contentData = nullptr;
    const long contentLength = BIO_get_mem_data(content.get(), &contentData);
    std::string why;
    auto directory = Format::parseCodeDirectory(
        std::string_view(contentData, contentLength > 0 ? static_cast<std::size_t>(contentLength) : 0), &why);
    if (!directory) return failure(Status::invalid, why);
    if (directory->codeLength != codeLength)
        return failure(Status::invalid, "signed code length does not match the file");
    return SignedDirectory{std::move(cms), std::move(carried), std::move(*directory)};
}

// Who signed: the signer's OUs and the chain's subjects, and why the chain does not lead to
// the anchor (nullopt: it does). Untrusted, the subjects are those the block carries, leaf first.
struct Signer {
    std::vector<std::string> leafOUs;
    std::vector<std::string> chainSubjects;
    std::optional<std::string> untrusted;
};

Step<Signer> judgeSigner(const SignedDirectory& signedDirectory, const Trust& trust, bool stopWhenUntrusted) {
    Ssl::CertsView signers(CMS_get0_signers(signedDirectory.cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1) return failure(Status::invalid, "no signer certificate");
    X509* leaf = sk_X509_value(signers.get(), 0);
    auto units = organisationalUnits(leaf);
    if (!units) return failure(Status::invalid, "signer subject cannot be read");
    Signer signer;
    signer.leafOUs = std::move(*units);
    STACK_OF(X509)* carried = signedDirectory.carried.get();
    signer.untrusted = chainProblem(leaf, carried, trust, signer.chainSubjects);
    if (signer.untrusted && stopWhenUntrusted) return failure(Status::notAnchored, *signer.untrusted);
    if (signer.untrusted) {
        signer.chainSubjects = {Ssl::subjectLine(leaf)};
        for (int i = 0; i < sk_X509_num(carried); ++i) {
            if (X509_cmp(sk_X509_value(carried, i), leaf) != 0)
                signer.chainSubjects.push_back(Ssl::subjectLine(sk_X509_value(carried, i)));
        }
    }
    return signer;
}

// The code's digest, when the code is what the directory signed.
Step<Format::Digest> checkCodeHash(int fd, const Format::CodeDirectory& directory) {
    Format::Digest digest;
    if (directory.version == Format::kCodeDirectoryWhole) {
        if (const int err = hashCode(fd, directory.codeLength, digest))
            return ioFailure("cannot read code", err);
        if (digest != directory.digest) return failure(Status::invalid, "code does not match its signature");
        return digest;
    }
    std::vector<Format::Digest> hashes;
    if (const int err = Chunks::hashChunks(fd, directory.codeLength, hashes))
        return ioFailure("cannot read code", err);
    if (hashes != directory.chunkHashes) return failure(Status::invalid, "code does not match its signature");
    const auto named = Chunks::digestOfHashes(hashes);
    if (!named) return failure(Status::invalid, "out of memory");
    return *named;
}

// The trailer, the CMS structure, the signer, the code's hash, in this order: each step runs
// only when those before it passed.
Examination examineFile(const Trust& trust, int fd, bool stopWhenUntrusted) {
    Step<SignatureBytes> signature = readSignature(fd);
    if (auto* stop = std::get_if<Examination>(&signature)) return std::move(*stop);
    const SignatureBytes& bytes = std::get<SignatureBytes>(signature);

    Step<SignedDirectory> cms = verifyCms(bytes.block, bytes.trailer.codeLength);
    if (auto* stop = std::get_if<Examination>(&cms)) return std::move(*stop);
    const SignedDirectory& signedDirectory = std::get<SignedDirectory>(cms);

    Step<Signer> judged = judgeSigner(signedDirectory, trust, stopWhenUntrusted);
    if (auto* stop = std::get_if<Examination>(&judged)) return std::move(*stop);
    Signer& signer = std::get<Signer>(judged);

    Step<Format::Digest> code = checkCodeHash(fd, signedDirectory.directory);
    if (auto* stop = std::get_if<Examination>(&code)) return std::move(*stop);

    Examination result;
    result.status = signer.untrusted ? Status::notAnchored : Status::verified;
    result.error = signer.untrusted.value_or(std::string());
    SigningFacts facts;
    facts.identifier = signedDirectory.directory.identifier;
    facts.leafOUs = std::move(signer.leafOUs);
    facts.chainSubjects = std::move(signer.chainSubjects);
    facts.digestHex = Format::toHex(std::get<Format::Digest>(code));
    facts.codeDirectoryVersion = signedDirectory.directory.version;
    facts.anchored = !signer.untrusted;
    result.facts = std::move(facts);
    return result;
}

}  // namespace

struct Verifier::Impl {
    Trust trust;
};

Verifier::Verifier(std::string_view anchorPem) : impl_(std::make_unique<Impl>()) {
    Ssl::Certs certs = Ssl::readCertificates(anchorPem);
    // Several certificates are refused so that it is never open which one is the anchor.
    if (!certs || sk_X509_num(certs.get()) != 1)
        throw std::runtime_error("trust anchor: expected exactly one PEM certificate");
    // A copy of its own, since `certs` is released when the constructor ends.
    impl_->trust.anchor.reset(X509_dup(sk_X509_value(certs.get(), 0)));
    if (!impl_->trust.anchor) throw std::runtime_error("trust anchor: out of memory");
    // The second argument of X509_self_signed() makes it check the signature too, not just that
    // subject and issuer match.
    if (X509_check_ca(impl_->trust.anchor.get()) != 1 ||
        X509_self_signed(impl_->trust.anchor.get(), 1) != 1) {
        ERR_clear_error();
        throw std::runtime_error("trust anchor: not a self-signed CA certificate");
    }
    // A store of our own: no system certificates, no lookup methods, only the anchor.
    impl_->trust.store.reset(X509_STORE_new());
    // The store takes its own reference, so `anchor` stays valid and is still released by Trust.
    if (!impl_->trust.store || X509_STORE_add_cert(impl_->trust.store.get(), impl_->trust.anchor.get()) != 1)
        throw std::runtime_error("trust anchor: " + Ssl::lastError());
}

Verifier::~Verifier() = default;

const Verifier& Verifier::builtIn() {
    // Built on the first call, and only once even when several threads arrive together. If the
    // constructor throws, the next call tries again.
    static const Verifier verifier(detail::kBuiltInAnchorPem);
    return verifier;
}

// For reporting: gives the facts of an intact file even when its signer is not anchored, so
// callers have to look at `status`.
Examination Verifier::examine(int fd) const { return examineFile(impl_->trust, fd, false); }

// For decisions: facts come back only for a verified file. `error` may be null and is written only
// on failure.
std::optional<SigningFacts> Verifier::verifyFile(int fd, std::string* error) const {
    Examination result = examineFile(impl_->trust, fd, true);
    if (result.status == Status::verified) return std::move(result.facts);
    if (error) *error = result.error;
    return std::nullopt;
}

}  // namespace CodeSign
