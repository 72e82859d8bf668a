// Embedded code signatures: verification of an executable and of a running process.
// The byte format, the trust model and the requirement language are described in codesign/FORMAT.md.
//
// Errors: a verification that fails is nullopt with a short English reason (an examination, a
// value that says why); only set-up (an anchor or a signing identity that does not load) and
// OpenSSL failing while signing throw.
#pragma once

// The library's parts, each in a header of its own: SigningFacts, Requirement, Verifier (with
// its Examination), ProcessVerifier, SigningIdentity, CodeExtent.

namespace CodeSign {

// Frees the calling thread's OpenSSL state (its error queue). A thread that verified
// signatures calls it as it ends, so nothing of it outlives the thread.
void releaseThreadState();

}  // namespace CodeSign
