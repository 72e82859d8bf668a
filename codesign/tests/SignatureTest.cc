// Signed files against the client requirement: every way a signature can be wrong, built from
// real certificates and real signing, then damaged byte by byte.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "CodeSign/CodeExtent.h"
#include "CodeSign/CodeSign.h"
#include "CodeSign/Requirement.h"
#include "Format.h"
#include "HelperShared/HelperIDs.h"
#include "TestSupport.h"

namespace {

using CodeSign::CodeDirectoryVersion;
using CodeSign::Examination;
using Status = Examination::Status;
using namespace CodeSignTest;
// Offsets of damaged bytes and the expected hashes are computed from this, so they move along if
// the format's chunk size changes.
constexpr std::size_t kChunk = CodeSign::Format::kChunkSize;

// Read once and kept for the life of the process, so views into it stay valid. The program carries
// no signature yet, which makes its size the offset where the block begins in the files signed
// from it.
const std::string& code() {
    static const std::string bytes = readFile(CODESIGN_TEST_CHILD_UNSIGNED);
    return bytes;
}

// The program followed by varied bytes: three full chunks and a short fourth one.
const std::string& largeCode() {
    // Built on first use by the lambda, then shared; initialisation of a local static is
    // thread-safe.
    static const std::string bytes = [] {
        std::string out = code();
        // A fixed recurrence, so the bytes are the same on every run; unsigned overflow simply
        // wraps. If the program were already this long, nothing would be added and the four-chunk
        // layout could be lost.
        for (std::uint32_t x = 1; out.size() < 3 * kChunk + 12345;) {
            x = x * 1664525 + 1013904223;
            // The top byte is taken because the low byte of such a recurrence repeats every 256
            // steps, which could make whole chunks equal and a swap of them invisible. The first
            // step gives x = 1015568748, whose top byte is 60.
            out.push_back(static_cast<char>(x >> 24));
        }
        return out;
    }();
    return bytes;
}

const std::string appId(HelperShared::HelperIDs::appIdentifier);

// The defaults describe the valid client, so a case names just the one property it changes. The
// identity selects a test key and chain; the result is the code followed by block and trailer.
std::string signedBy(const std::string& identity, const std::string& identifier = appId,
                     CodeDirectoryVersion version = CodeDirectoryVersion::chunked) {
    return testIdentity(identity).sign(code(), identifier, version);
}
// Leaves the directory version to sign()'s default, which the tests below expect to be the chunked
// one.
std::string signedLarge(std::string_view bytes = largeCode()) {
    return testIdentity("good").sign(bytes, appId);
}

// `bytes` with the chunks at `a` and `b` exchanged.
std::string withChunksSwapped(std::string bytes, std::size_t a, std::size_t b) {
    // Both indexes must name different full chunks: equal ones would make the ranges overlap, and
    // the short last chunk has too few bytes. Swapping 1 and 2 keeps the set of chunk hashes but
    // changes their order.
    std::swap_ranges(bytes.begin() + static_cast<std::ptrdiff_t>(a * kChunk),
                     bytes.begin() + static_cast<std::ptrdiff_t>((a + 1) * kChunk),
                     bytes.begin() + static_cast<std::ptrdiff_t>(b * kChunk));
    return bytes;
}

// Computes expected digests directly with OpenSSL, so a mistake in the verifier's own hashing
// cannot hide in the expectation.
CodeSign::Format::Digest sha256(std::string_view bytes) {
    CodeSign::Format::Digest digest;
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

// Works on a copy, so the caller's good bytes can be reused. Flipping the lowest bit always
// changes the byte, for instance 0x41 to 0x40, and an offset past the end throws instead of
// damaging nothing.
std::string withByteFlipped(std::string bytes, std::size_t offset) {
    bytes.at(offset) = static_cast<char>(bytes.at(offset) ^ 0x01);
    return bytes;
}

// The little-endian 64-bit trailer field at `field` (16: code length, 24: block length) set to `value`.
std::string withTrailerField(std::string bytes, std::size_t field, std::uint64_t value) {
    // Counted from the end of the file, where the trailer sits. The input must be at least a
    // trailer long, or the unsigned subtraction wraps.
    const std::size_t at = bytes.size() - CodeSign::Format::kTrailerSize + field;
    // The lowest byte goes first: 0x0102 is stored as 02 01 followed by six zeros. The shift binds
    // tighter than the mask.
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
    return bytes;
}

constexpr std::size_t kTrailer = CodeSign::Format::kTrailerSize;

// Reads the length from the trailer with the format's own parser. Zero stands for a trailer that
// does not parse, so callers that subtract from the result must pass a well-formed file.
std::size_t blockLength(const std::string& bytes) {
    std::string why;
    const auto trailer = CodeSign::Format::parseTrailer(
        std::string_view(bytes).substr(bytes.size() - CodeSign::Format::kTrailerSize), bytes.size(), &why);
    return trailer ? static_cast<std::size_t>(trailer->blockLength) : 0;
}

// Status and requirement are separate answers: a file can be verified and still come from the
// wrong signer, which gives `verified` with false. `bytes` is a function so that signing runs
// inside the loop, under the trace that names the case.
struct Case {
    const char* name;
    std::function<std::string()> bytes;
    Status status;
    bool satisfiesClientRequirement;
};

TEST(SignatureTest, SignedFilesAgainstTheClientRequirement) {
    const auto requirement = CodeSign::Requirement::parse(HelperShared::HelperIDs::clientRequirement());
    ASSERT_TRUE(requirement);
    // The cases run from valid files, through good signatures of the wrong program or team and
    // chains that do not lead to the anchor, to damaged bytes. `notSigned` is expected where the
    // file does not end in a trailer; once a trailer is recognised, any inconsistency is
    // `invalid`, so damage is not mistaken for a plain unsigned file.
    const Case cases[] = {
        {"valid", [] { return signedBy("good"); }, Status::verified, true},
        {"valid, leaf issued by the root itself", [] { return signedBy("direct"); }, Status::verified, true},
        {"valid, RSA signer", [] { return signedBy("rsa"); }, Status::verified, true},
        {"valid, whole-code directory", [] { return signedBy("good", appId, CodeDirectoryVersion::whole); },
         Status::verified, true},
        {"valid, several chunks, the last one short", [] { return signedLarge(); }, Status::verified, true},
        {"valid, code of exactly two chunks",
         [] { return signedLarge(std::string_view(largeCode()).substr(0, 2 * kChunk)); }, Status::verified,
         true},
        {"valid, no code at all", [] { return signedLarge(""); }, Status::verified, true},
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
        {"tampered byte in the code, whole-code directory",
         [] { return withByteFlipped(signedBy("good", appId, CodeDirectoryVersion::whole), 100); },
         Status::invalid, false},
        {"tampered first byte of the second chunk", [] { return withByteFlipped(signedLarge(), kChunk); },
         Status::invalid, false},
        {"tampered last byte of a full chunk", [] { return withByteFlipped(signedLarge(), 3 * kChunk - 1); },
         Status::invalid, false},
        {"tampered last byte of the short chunk",
         [] { return withByteFlipped(signedLarge(), largeCode().size() - 1); }, Status::invalid, false},
        {"two chunks swapped", [] { return withChunksSwapped(signedLarge(), 1, 2); }, Status::invalid, false},
        {"tampered byte in the block",
         [] {
             // 20 bytes before the start of the 32-byte trailer, thus near the end of the block.
             const std::string s = signedBy("good");
             return withByteFlipped(s, s.size() - 32 - 20);
         },
         Status::invalid, false},
        {"truncated block",
         [] {
             // Takes 10 bytes from the end of the block but keeps the trailer, whose lengths now
             // add up to 10 bytes more than the file has.
             const std::string s = signedBy("good");
             return s.substr(0, s.size() - 32 - 10) + s.substr(s.size() - 32);
         },
         Status::invalid, false},
        {"trailer cut off",
         [] {
             // Without its last byte the file no longer ends in a trailer, so it counts as
             // unsigned rather than invalid.
             const std::string s = signedBy("good");
             return s.substr(0, s.size() - 1);
         },
         Status::notSigned, false},
        {"bytes after the trailer", [] { return signedBy("good") + "x"; }, Status::notSigned, false},
        {"block length beyond the file",
         [] {
             // The block alone now claims the whole file, leaving no room for the trailer. The
             // next case uses 2^64 - 8, where adding the 32 trailer bytes would wrap to 24 and
             // look small.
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
             // The lengths still add up, so a check of their sum alone would pass. With 1000
             // bytes, a trailer of 32 and a block of 200, the code is 768; the trailer then says
             // 199 and 769, again 1000 in all.
             const std::string s = signedBy("good");
             const std::uint64_t block = blockLength(s);
             return withTrailerField(withTrailerField(s, 24, block - 1), 16, s.size() - kTrailer - block + 1);
         },
         Status::invalid, false},
        {"unknown format version",
         [] {
             // The version field starts at trailer offset 8. The trailer is still recognised, so
             // the answer is invalid and not unsigned.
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
             // The two lengths add up to 1, yet no byte comes before the trailer.
             return CodeSign::Format::encodeTrailer({0, 1});
         },
         Status::invalid, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.bytes();
        const Platform::Fd fd = memoryFile(bytes);
        // examine() and verifyFile() get the same descriptor, so the first call must not leave it
        // in a state that changes the second one's answer.
        const Examination result = testVerifier().examine(fd.get());
        EXPECT_EQ(static_cast<int>(c.status), static_cast<int>(result.status)) << result.error;
        std::string error;
        const auto facts = testVerifier().verifyFile(fd.get(), &error);
        // Facts exist exactly when the status is verified; each other status must come back empty
        // and with an error text.
        EXPECT_EQ(c.status == Status::verified, facts.has_value());
        if (!facts) {
            EXPECT_FALSE(error.empty());
        }
        // Missing facts count as not satisfied, and the short circuit keeps the empty result from
        // being dereferenced.
        EXPECT_EQ(c.satisfiesClientRequirement, facts && requirement->isSatisfiedBy(*facts));
    }
}

// Every single-byte change anywhere in the signature block must be caught: the block is parsed
// strictly, the signed content and attributes are covered, and the certificates are chained.
TEST(SignatureTest, EveryFlippedBlockByteIsRefused) {
    for (const auto version : {CodeDirectoryVersion::whole, CodeDirectoryVersion::chunked}) {
        SCOPED_TRACE(static_cast<int>(version));
        const std::string good = signedBy("good", appId, version);
        // The undamaged file has to pass first, or the refusals below would prove nothing. The
        // temporary descriptor lives until the end of this statement, which covers the call.
        ASSERT_TRUE(testVerifier().verifyFile(memoryFile(good).get()));
        // From the end of the code to the end of the file, so the trailer's bytes are flipped as
        // well as the block's.
        const std::size_t start = code().size();
        for (std::size_t at = start; at < good.size(); ++at) {
            const Platform::Fd fd = memoryFile(withByteFlipped(good, at));
            EXPECT_FALSE(testVerifier().verifyFile(fd.get())) << "offset " << at - start << " of the block";
        }
    }
}

TEST(SignatureTest, FactsOfAValidSignature) {
    const Platform::Fd fd = memoryFile(signedLarge());
    const auto facts = testVerifier().verifyFile(fd.get());
    ASSERT_TRUE(facts);
    EXPECT_EQ(appId, facts->identifier);
    EXPECT_EQ(std::vector<std::string>{std::string(HelperShared::HelperIDs::teamID)}, facts->leafOUs);
    EXPECT_TRUE(facts->anchored);
    // The order is leaf first and root last, with the intermediate between them; the checks on
    // entries 0 and 2 rely on it. The size is asserted so that indexing stays in range.
    ASSERT_EQ(3u, facts->chainSubjects.size());
    EXPECT_NE(std::string::npos, facts->chainSubjects[0].find("CN=Test signer"));
    EXPECT_NE(std::string::npos, facts->chainSubjects[2].find("CN=Kolvane test root"));
    // Version 2 names the code by the SHA-256 of its chunk hashes, version 1 by the code's own.
    EXPECT_EQ(2u, facts->codeDirectoryVersion);
    std::string hashes;
    // substr() shortens the last piece to what is left, so the final hash covers just the short
    // chunk, without padding.
    for (std::size_t at = 0; at < largeCode().size(); at += kChunk) {
        const auto hash = sha256(std::string_view(largeCode()).substr(at, kChunk));
        hashes.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    }
    // Four chunks of 32 hash bytes make 128, and the digest compared next is the SHA-256 of those
    // 128 bytes.
    EXPECT_EQ(4 * 32u, hashes.size());
    EXPECT_EQ(CodeSign::Format::toHex(sha256(hashes)), facts->digestHex);

    const Platform::Fd whole = memoryFile(signedBy("good", appId, CodeDirectoryVersion::whole));
    const auto wholeFacts = testVerifier().verifyFile(whole.get());
    ASSERT_TRUE(wholeFacts);
    EXPECT_EQ(1u, wholeFacts->codeDirectoryVersion);
    EXPECT_EQ(CodeSign::Format::toHex(sha256(code())), wholeFacts->digestHex);
}

// The file the signing tool writes: streamed from a descriptor, verified like sign()'s output.
TEST(SignatureTest, SignedFileMatchesSignedBytes) {
    const Platform::Fd in = memoryFile(largeCode());
    Platform::Fd out(::memfd_create("signed", MFD_CLOEXEC));
    ASSERT_TRUE(out);
    // The output starts out empty and is verified through the same descriptor straight after
    // writing, without a rewind.
    testIdentity("good").signFile(in.get(), largeCode().size(), out.get(), appId);
    const auto facts = testVerifier().verifyFile(out.get());
    ASSERT_TRUE(facts);
    EXPECT_EQ(2u, facts->codeDirectoryVersion);
    // Compares the digest that names the code and not the files themselves, so the two signatures
    // need not be byte for byte equal.
    EXPECT_EQ(testVerifier().verifyFile(memoryFile(signedLarge()).get())->digestHex, facts->digestHex);
}

// Verifications at the same time share the process's hashing threads; each still sees its own
// file's every chunk.
TEST(SignatureTest, ConcurrentVerificationsEachCheckEveryChunk) {
    const std::string good = signedLarge();
    // Offset 7 of the third chunk. The other chunks are identical in both files, so a skipped
    // chunk or one credited to the wrong file would show up as a wrong answer.
    const std::string tampered = withByteFlipped(good, 2 * kChunk + 7);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // `t` is captured by value because the loop changes it while threads run; the rest is
        // shared by reference and must outlive the joins. Even threads check the good file and odd
        // ones the tampered file, four times each on their own descriptor.
        threads.emplace_back([&, t] {
            const Platform::Fd fd = memoryFile(t % 2 ? tampered : good);
            for (int i = 0; i < 4; ++i) {
                if (testVerifier().verifyFile(fd.get()).has_value() != (t % 2 == 0)) ++wrong;
            }
            CodeSign::releaseThreadState();
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Read after the joins, so all 24 results are counted.
    EXPECT_EQ(0, wrong.load());
}

// Checks the separation both ways: each verifier accepts files signed under its own anchor and
// refuses those of the other, although both signatures are well formed.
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

// codeExtent() has three outcomes: a signed file gives the length of its code without the block, a
// plain file is reported as unsigned, and a damaged trailer throws. That length is where a
// replacement block has to begin.
TEST(SignatureTest, SignatureBlockIsReplacedNotStacked) {
    const std::string once = signedBy("good");
    const Platform::Fd fd = memoryFile(once);
    const CodeSign::CodeExtent extent = CodeSign::codeExtent(fd.get());
    EXPECT_TRUE(extent.signedFile);
    EXPECT_EQ(code().size(), extent.codeLength);
    const Platform::Fd plain = memoryFile(code());
    EXPECT_FALSE(CodeSign::codeExtent(plain.get()).signedFile);
    // A block length of zero must not pass for unsigned: a new signature would then cover the old
    // remains as if they were code.
    const Platform::Fd damaged = memoryFile(withTrailerField(once, 24, 0));
    EXPECT_THROW(CodeSign::codeExtent(damaged.get()), std::runtime_error);
}

// Bad key or certificate material must fail in the constructor, before anything can be verified or
// signed with it. An anchor has to be one self-signed CA certificate: none at all is refused, and
// so are two roots together, though each would be a root by itself.
TEST(SignatureTest, UnusableAnchorsAndIdentitiesAreRefused) {
    EXPECT_THROW(CodeSign::Verifier(""), std::runtime_error);
    EXPECT_THROW(CodeSign::Verifier(readFile(testIdentityPath("inter.pem"))),
                 std::runtime_error);  // not self-signed
    EXPECT_THROW(CodeSign::Verifier(readFile(testIdentityPath("self-signed.pem"))),
                 std::runtime_error);  // not a CA
    EXPECT_THROW(CodeSign::Verifier(readFile(testIdentityPath("root.pem")) +
                                    readFile(testIdentityPath("other-root.pem"))),
                 std::runtime_error);
    // The key and the leaf certificate belong to different identities.
    EXPECT_THROW(CodeSign::SigningIdentity(readFile(testIdentityPath("good.key")),
                                           readFile(testIdentityPath("wrong-team-chain.pem"))),
                 std::runtime_error);
    EXPECT_THROW(CodeSign::SigningIdentity("", readFile(testIdentityPath("good-chain.pem"))),
                 std::runtime_error);
    const auto good = testIdentity("good");
    // An identifier is refused when it is empty, 256 characters long, or holds a space, quote,
    // backslash or NUL. The explicit length of 4 keeps the NUL in the last one. These raise
    // invalid_argument, unlike the unusable keys above, since the fault lies in the call's
    // argument.
    const std::string badIdentifiers[] = {
        "", "has space", "quote\"d", "back\\slash", std::string(256, 'a'), std::string("nul\0", 4)};
    for (const std::string& bad : badIdentifiers)
        EXPECT_THROW(good.sign("code", bad), std::invalid_argument) << bad;
}

TEST(SignatureTest, CodeDirectoryIsParsedStrictly) {
    using CodeSign::Format::CodeDirectory;
    // Version 1 carries one digest for all the code and no chunk hashes.
    CodeDirectory whole;
    whole.version = CodeSign::Format::kCodeDirectoryWhole;
    whole.identifier = appId;
    whole.codeLength = 1234;
    whole.digest.fill(0xab);
    CodeDirectory chunked;
    chunked.identifier = appId;
    // Two full chunks and one byte need three hashes. They are filled with 0, 1 and 2, so a lost
    // or reordered hash breaks the round trip.
    chunked.codeLength = 2 * kChunk + 1;
    for (std::uint8_t i = 0; i < 3; ++i) chunked.chunkHashes.emplace_back().fill(i);
    // No code means no hashes: a count of zero is valid when the length is zero too.
    CodeDirectory empty = chunked;
    empty.codeLength = 0;
    empty.chunkHashes.clear();

    for (const CodeDirectory& directory : {whole, chunked, empty}) {
        const std::string good = CodeSign::Format::encodeCodeDirectory(directory);
        SCOPED_TRACE(directory.version);
        SCOPED_TRACE(directory.codeLength);
        // The error text is optional here, so null is passed.
        const auto parsed = CodeSign::Format::parseCodeDirectory(good, nullptr);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(directory.version, parsed->version);
        EXPECT_EQ(appId, parsed->identifier);
        EXPECT_EQ(directory.codeLength, parsed->codeLength);
        EXPECT_EQ(directory.digest, parsed->digest);
        EXPECT_EQ(directory.chunkHashes, parsed->chunkHashes);
        // The two versions have headers of different sizes; cutting at the right one removes the
        // identifier and all that follows it.
        const std::size_t header = directory.version == 1 ? CodeSign::Format::kCodeDirectoryHeaderSize
                                                          : CodeSign::Format::kChunkedCodeDirectoryHeaderSize;
        std::string otherVersion = good;
        // The version is changed to the other valid number, so the parser cannot refuse it as
        // unknown and has to notice that the layout does not fit.
        otherVersion[4] = static_cast<char>(3 - directory.version);  // 1 <-> 2, same bytes
        std::vector<std::string> bad = {
            "",
            good.substr(0, good.size() - 1),
            good + "x",
            withByteFlipped(good, 0),   // magic
            withByteFlipped(good, 4),   // version
            withByteFlipped(good, 8),   // hash type
            withByteFlipped(good, 12),  // identifier length
            otherVersion,
            good.substr(0, header),  // no identifier (and no hashes)
        };
        // These fields belong to the chunked layout. For the empty directory the added 32 bytes
        // are a first hash where the count says none.
        if (directory.version == 2) {
            bad.push_back(withByteFlipped(good, 19));  // code length 16 MiB longer: the count no longer fits
            bad.push_back(withByteFlipped(good, 24));  // chunk size
            bad.push_back(withByteFlipped(good, 28));  // chunk count
            bad.push_back(good + std::string(32, '\0'));  // one hash too many
        }
        // The hashes come last, so dropping 32 bytes removes exactly one while the count in the
        // header stays.
        if (!directory.chunkHashes.empty()) bad.push_back(good.substr(0, good.size() - 32));  // one too few
        // The case number is the index in `bad`: 0 to 8 are common to both versions, 9 to 12 need
        // version 2, and 13 is the missing hash.
        for (std::size_t i = 0; i < bad.size(); ++i)
            EXPECT_FALSE(CodeSign::Format::parseCodeDirectory(bad[i], nullptr)) << "case " << i;
    }
}

}  // namespace
