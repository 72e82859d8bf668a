#!/bin/sh
# Rewrites the committed corpus and anchor.pem under a fresh throw-away root, so that the signed
# seeds chain to the anchor the fuzz target trusts; the private keys are deleted at the end.
#   cmake --build BUILD --target codesign_make_seed && codesign/fuzz/make-corpus.sh BUILD
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
seed=$build/codesign/fuzz/codesign_make_seed
ids=$(mktemp -d)
trap 'rm -rf "$ids"' EXIT
sh "$here/../cmake/make-identity.sh" test "$ids" KOLVANE7Q2
corpus=$here/corpus
for version in 1 2; do
    "$seed" signed $version "$ids/good.key" "$ids/good-chain.pem" "$corpus/unsigned" "$corpus/signed-v$version"
    "$seed" signed $version "$ids/direct.key" "$ids/direct-chain.pem" "$corpus/unsigned" \
        "$corpus/signed-v$version-by-root"
    "$seed" directory $version "$corpus/code-directory-v$version"
done
cp "$ids/root.pem" "$here/anchor.pem"
