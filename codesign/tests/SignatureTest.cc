// Signed files against the client requirement: every way a signature can be wrong, built from
// real certificates and real signing, then damaged byte by byte.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>

#include "Format.h"
#include "HelperShared/HelperIDs.h"
#include "TestSupport.h"

namespace {

using CodeSign::Examination;
using Status = Examination::Status;
using namespace CodeSignTest;

const std::string& code() {
    static const std::string bytes = readFile(CODESIGN_TEST_CHILD_UNSIGNED);
    return bytes;
}

const std::string appId(HelperShared::HelperIDs::appIdentifier);

std::string signedBy(const std::string& identity, const std::string& identifier = appId) {
    return testIdentity(identity).sign(code(), identifier);
}

std::string withByteFlipped(std::string bytes, std::size_t offset) {
    bytes.at(offset) = static_cast<char>(bytes.at(offset) ^ 0x01);
    return bytes;
}

// The little-endian 64-bit trailer field at `field` (16: code length, 24: block length) set to `value`.
std::string withTrailerField(std::string bytes, std::size_t field, std::uint64_t value) {
    const std::size_t at = bytes.size() - CodeSign::Format::kTrailerSize + field;
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
    return bytes;
}

constexpr std::size_t kTrailer = CodeSign::Format::kTrailerSize;

std::size_t blockLength(const std::string& bytes) {
    std::string why;
    const auto trailer = CodeSign::Format::parseTrailer(
        std::string_view(bytes).substr(bytes.size() - CodeSign::Format::kTrailerSize), bytes.size(), &why);
    return trailer ? static_cast<std::size_t>(trailer->blockLength) : 0;
}

struct Case {
    const char* name;
    std::function<std::string()> bytes;
    Status status;
    bool satisfiesClientRequirement;
};

TEST(SignatureTest, SignedFilesAgainstTheClientRequirement) {
    const auto requirement = CodeSign::Requirement::parse(HelperShared::HelperIDs::clientRequirement());
    ASSERT_TRUE(requirement);
    const Case cases[] = {
        {"valid", [] { return signedBy("good"); }, Status::verified, true},
        {"valid, leaf issued by the root itself", [] { return signedBy("direct"); }, Status::verified, true},
        {"valid, RSA signer", [] { return signedBy("rsa"); }, Status::verified, true},
        {"wrong identifier", [] { return signedBy("good", appId + ".other"); }, Status::verified, false},
        {"identifier differing in case", [] { return signedBy("good", "Com.kolvane.desktop"); },
         Status::verified, false},
        {"wrong team", [] { return signedBy("wrong-team"); }, Status::verified, false},
        {"two OUs, both the team", [] { return signedBy("two-ou"); }, Status::verified, false},
        {"no OU", [] { return signedBy("no-ou"); }, Status::verified, false},
        {"chain to another anchor", [] { return signedBy("other-anchor"); }, Status::notAnchored, false},
        {"self-signed leaf", [] { return signedBy("self-signed"); }, Status::notAnchored, false},
        {"issuer is not a CA", [] { return signedBy("under-notca"); }, Status::notAnchored, false},
        {"leaf for server use only", [] { return signedBy("server-eku"); }, Status::notAnchored, false},
        {"leaf without extended key usage", [] { return signedBy("no-eku"); }, Status::notAnchored, false},
        {"leaf without digitalSignature", [] { return signedBy("no-digsig"); }, Status::notAnchored, false},
        {"tampered byte in the code", [] { return withByteFlipped(signedBy("good"), 100); }, Status::invalid,
         false},
        {"tampered last byte of the code",
         [] { return withByteFlipped(signedBy("good"), code().size() - 1); }, Status::invalid, false},
        {"tampered byte in the block",
         [] {
             const std::string s = signedBy("good");
             return withByteFlipped(s, s.size() - 32 - 20);
         },
         Status::invalid, false},
        {"truncated block",
         [] {
             const std::string s = signedBy("good");
             return s.substr(0, s.size() - 32 - 10) + s.substr(s.size() - 32);
         },
         Status::invalid, false},
        {"trailer cut off",
         [] {
             const std::string s = signedBy("good");
             return s.substr(0, s.size() - 1);
         },
         Status::notSigned, false},
        {"bytes after the trailer", [] { return signedBy("good") + "x"; }, Status::notSigned, false},
        {"block length beyond the file",
         [] {
             const std::string s = signedBy("good");
             return withTrailerField(s, 24, s.size());
         },
         Status::invalid, false},
        {"block length wrapping around",
         [] { return withTrailerField(signedBy("good"), 24, ~std::uint64_t{0} - 7); }, Status::invalid,
         false},
        {"code length beyond the file",
         [] { return withTrailerField(signedBy("good"), 16, ~std::uint64_t{0}); }, Status::invalid, false},
        {"block and code length shifted together",
         [] {
             const std::string s = signedBy("good");
             const std::uint64_t block = blockLength(s);
             return withTrailerField(withTrailerField(s, 24, block - 1), 16, s.size() - kTrailer - block + 1);
         },
         Status::invalid, false},
        {"unknown format version",
         [] {
             const std::string s = signedBy("good");
             return withByteFlipped(s, s.size() - kTrailer + 8);
         },
         Status::invalid, false},
        {"reserved trailer field set",
         [] {
             const std::string s = signedBy("good");
             return withByteFlipped(s, s.size() - kTrailer + 12);
         },
         Status::invalid, false},
        {"no block at all", [] { return code(); }, Status::notSigned, false},
        {"empty file", [] { return std::string(); }, Status::notSigned, false},
        {"only a trailer",
         [] {
             return CodeSign::Format::encodeTrailer({0, 1});
         },
         Status::invalid, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.bytes();
        const Platform::Fd fd = memoryFile(bytes);
        const Examination result = testVerifier().examine(fd.get());
        EXPECT_EQ(static_cast<int>(c.status), static_cast<int>(result.status)) << result.error;
        std::string error;
        const auto facts = testVerifier().verifyFile(fd.get(), &error);
        EXPECT_EQ(c.status == Status::verified, facts.has_value());
        if (!facts) {
            EXPECT_FALSE(error.empty());
        }
        EXPECT_EQ(c.satisfiesClientRequirement, facts && requirement->isSatisfiedBy(*facts));
    }
}

// Every single-byte change anywhere in the signature block must be caught: the block is parsed
// strictly, the signed content and attributes are covered, and the certificates are chained.
TEST(SignatureTest, EveryFlippedBlockByteIsRefused) {
    const std::string good = signedBy("good");
    const std::size_t start = code().size();
    for (std::size_t at = start; at < good.size(); ++at) {
        const Platform::Fd fd = memoryFile(withByteFlipped(good, at));
        EXPECT_FALSE(testVerifier().verifyFile(fd.get())) << "offset " << at - start << " of the block";
    }
}

TEST(SignatureTest, FactsOfAValidSignature) {
    const Platform::Fd fd = memoryFile(signedBy("good"));
    const auto facts = testVerifier().verifyFile(fd.get());
    ASSERT_TRUE(facts);
    EXPECT_EQ(appId, facts->identifier);
    EXPECT_EQ(std::vector<std::string>{std::string(HelperShared::HelperIDs::teamID)}, facts->leafOUs);
    EXPECT_TRUE(facts->anchored);
    ASSERT_EQ(3u, facts->chainSubjects.size());
    EXPECT_NE(std::string::npos, facts->chainSubjects[0].find("CN=Test signer"));
    EXPECT_NE(std::string::npos, facts->chainSubjects[2].find("CN=Kolvane test root"));
    CodeSign::Format::Digest digest;
    unsigned int size = 0;
    EVP_Digest(code().data(), code().size(), digest.data(), &size, EVP_sha256(), nullptr);
    EXPECT_EQ(CodeSign::Format::toHex(digest), facts->digestHex);
}

TEST(SignatureTest, BuiltInAnchorIsTheBuildsAnchorOnly) {
    const CodeSign::SigningIdentity build(readFile(CODESIGN_DEV_SIGNING_KEY),
                                          readFile(CODESIGN_DEV_SIGNING_CHAIN));
    const Platform::Fd buildSigned = memoryFile(build.sign(code(), appId));
    const auto facts = CodeSign::Verifier::builtIn().verifyFile(buildSigned.get());
    ASSERT_TRUE(facts);
    EXPECT_TRUE(
        CodeSign::Requirement::parse(HelperShared::HelperIDs::clientRequirement())->isSatisfiedBy(*facts));

    const Platform::Fd testSigned = memoryFile(signedBy("good"));
    EXPECT_FALSE(CodeSign::Verifier::builtIn().verifyFile(testSigned.get()));
    EXPECT_FALSE(testVerifier().verifyFile(buildSigned.get()));
}

TEST(SignatureTest, SignatureBlockIsReplacedNotStacked) {
    const std::string once = signedBy("good");
    const Platform::Fd fd = memoryFile(once);
    const CodeSign::CodeExtent extent = CodeSign::codeExtent(fd.get());
    EXPECT_TRUE(extent.signedFile);
    EXPECT_EQ(code().size(), extent.codeLength);
    const Platform::Fd plain = memoryFile(code());
    EXPECT_FALSE(CodeSign::codeExtent(plain.get()).signedFile);
    const Platform::Fd damaged = memoryFile(withTrailerField(once, 24, 0));
    EXPECT_THROW(CodeSign::codeExtent(damaged.get()), std::runtime_error);
}

TEST(SignatureTest, UnusableAnchorsAndIdentitiesAreRefused) {
    EXPECT_THROW(CodeSign::Verifier(""), std::runtime_error);
    EXPECT_THROW(CodeSign::Verifier(readFile(testIdentityPath("inter.pem"))),
                 std::runtime_error);  // not self-signed
    EXPECT_THROW(CodeSign::Verifier(readFile(testIdentityPath("self-signed.pem"))),
                 std::runtime_error);  // not a CA
    EXPECT_THROW(CodeSign::Verifier(readFile(testIdentityPath("root.pem")) +
                                    readFile(testIdentityPath("other-root.pem"))),
                 std::runtime_error);
    EXPECT_THROW(CodeSign::SigningIdentity(readFile(testIdentityPath("good.key")),
                                           readFile(testIdentityPath("wrong-team-chain.pem"))),
                 std::runtime_error);
    EXPECT_THROW(CodeSign::SigningIdentity("", readFile(testIdentityPath("good-chain.pem"))),
                 std::runtime_error);
    const auto good = testIdentity("good");
    const std::string badIdentifiers[] = {
        "", "has space", "quote\"d", "back\\slash", std::string(256, 'a'), std::string("nul\0", 4)};
    for (const std::string& bad : badIdentifiers)
        EXPECT_THROW(good.sign("code", bad), std::invalid_argument) << bad;
}

TEST(SignatureTest, CodeDirectoryIsParsedStrictly) {
    CodeSign::Format::CodeDirectory directory;
    directory.identifier = appId;
    directory.codeLength = 1234;
    directory.digest.fill(0xab);
    const std::string good = CodeSign::Format::encodeCodeDirectory(directory);
    const auto parsed = CodeSign::Format::parseCodeDirectory(good, nullptr);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(appId, parsed->identifier);
    EXPECT_EQ(1234u, parsed->codeLength);
    EXPECT_EQ(directory.digest, parsed->digest);
    const std::string bad[] = {
        "",
        good.substr(0, good.size() - 1),
        good + "x",
        withByteFlipped(good, 0),                                    // magic
        withByteFlipped(good, 4),                                    // version
        withByteFlipped(good, 8),                                    // hash type
        withByteFlipped(good, 12),                                   // identifier length
        good.substr(0, CodeSign::Format::kCodeDirectoryHeaderSize),  // empty identifier
    };
    for (const std::string& b : bad) EXPECT_FALSE(CodeSign::Format::parseCodeDirectory(b, nullptr));
}

}  // namespace
