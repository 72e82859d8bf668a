#!/usr/bin/env bash
# The checkout's one development identity: another build directory of the checkout trusts the
# same anchor, and the README's signing commands, run as they stand, sign a program that
# verifies against the anchor every daemon of the checkout is built with.
#   dev_identity_test.sh SOURCE_DIR BUILD_DIR IDENTITY_DIR CODESIGN_TOOL
set -euo pipefail
src=$1 build=$2 identity=$3 tool=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d /tmp/kolvane-identity.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

anchorOf() { sed -n 's/^KOLVANE_DEV_TRUST_ANCHOR:INTERNAL=//p' "$1/CMakeCache.txt"; }
mine=$(anchorOf "$build")
[[ $mine == "$identity/anchor.pem" ]] || fail "this build trusts $mine, not the checkout's identity in $identity"
cmake -S "$src" -B "$tmp/other" -DKOLVANE_BUILD_TESTS=OFF -DKOLVANE_DEV_IDENTITY_DIR="$identity" \
    >"$tmp/configure.log" 2>&1 || { tail -20 "$tmp/configure.log" >&2; fail "configuring a second build directory"; }
[[ $(anchorOf "$tmp/other") == "$mine" ]] || fail "a second build directory trusts another anchor: $(anchorOf "$tmp/other")"
grep -q "DEVELOPMENT identity of this checkout in $identity" "$tmp/configure.log" || fail "configure does not name the identity"

# The README's block, in a folder laid out like the checkout, with a program to sign.
block=$(awk '/<!-- signing-commands/ {found = 1; next} found && /^```sh$/ {inside = 1; next}
             inside && /^```$/ {exit} inside {print}' "$src/README.md")
[[ -n $block ]] || fail "no signing commands in the README"
mkdir -p "$tmp/checkout/build/codesign-identity" "$tmp/bin"
ln -s "$identity" "$tmp/checkout/build/codesign-identity/dev"
ln -s "$tool" "$tmp/bin/kolvane-codesign"
cp /bin/true "$tmp/checkout/myclient"
(cd "$tmp/checkout" && PATH="$tmp/bin:$PATH" bash -euo pipefail -c "$block") >"$tmp/readme.log" 2>&1 \
    || { cat "$tmp/readme.log" >&2; fail "the README's signing commands"; }
grep -q "com.kolvane.desktop" "$tmp/readme.log" || fail "display does not show the identifier: $(cat "$tmp/readme.log")"
echo "ok: one identity ($identity), the README's commands sign and verify"
