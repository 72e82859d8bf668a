#!/usr/bin/env bash
# `cmake --install` into a scratch prefix puts every piece in its place, the signed programs
# arrive with valid signatures, and an application builds against HelperShared through both
# find_package and pkg-config.
#   install_test.sh BUILD_DIR CONSUMER_SRC MACH_SERVICE APP_ID LIBEXECDIR LIBDIR DATADIR [CXXFLAGS]
# CXXFLAGS: what the consumer needs to link the installed library (a sanitizer build's flags).
set -euo pipefail
build=$1 consumer=$2 service=$3 app=$4 libexec=$5 libdir=$6 datadir=$7 cxxflags=${8:-}
tmp=$(mktemp -d /tmp/kolvane-install.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"

for f in "$libexec/$service" bin/kolvanectl bin/kolvane-codesign; do
    [[ -f $prefix/$f && -x $prefix/$f ]] || fail "$f missing or not executable"
done
[[ -L $prefix/$libdir/libHelperShared.so && -f $prefix/$libdir/libHelperShared.so.1 ]] || fail "shared library"
readelf -d "$prefix/$libdir/libHelperShared.so.1" | grep -q 'SONAME.*\[libHelperShared.so.1\]' || fail "SONAME"
[[ -L $prefix/$libdir/libKolvaneClient.so && -f $prefix/$libdir/libKolvaneClient.so.1 ]] || fail "client library"
for f in Client.h ClientError.h OutcomeUnknown.h; do
    [[ -f $prefix/include/KolvaneClient/$f ]] || fail "client header $f"
done
for f in HelperIDs.h HelperPolicy.h KolvaneHelperProtocol.h PrivOp.h; do
    [[ -f $prefix/include/HelperShared/$f ]] || fail "header $f"
done
for f in HelperSharedConfig.cmake HelperSharedConfigVersion.cmake HelperSharedTargets.cmake; do
    [[ -f $prefix/$libdir/cmake/HelperShared/$f ]] || fail "$f"
done

units=$prefix/lib/systemd/system
grep -qx "ExecStart=$prefix/$libexec/$service" "$units/$service.service" || fail "ExecStart does not name the installed daemon"
grep -qx "ListenStream=/run/$service" "$units/$service.socket" || fail "ListenStream"
grep -qx "Accept=no" "$units/$service.socket" || fail "Accept"
grep -qx "SocketMode=0666" "$units/$service.socket" || fail "SocketMode"
! grep -q '^ProtectHome' "$units/$service.service" || fail "ProtectHome would hide the homes bundles move to"
! grep -Eq '@[A-Z_]+@' "$units/$service.service" "$units/$service.socket" || fail "unsubstituted template variable"

plist=$prefix/$datadir/kolvane-helper/launchd/$service.plist
[[ -f $plist ]] || fail "launchd property list"
grep -q "<key>Label</key>" "$plist" && grep -q "<key>MachServices</key>" "$plist" || fail "plist keys"
[[ $(grep -c "<string>$service</string>\|<key>$service</key>" "$plist") == 2 ]] || fail "plist names the service"

for f in share/man/man1/kolvanectl.1 share/man/man1/kolvane-codesign.1 "share/man/man8/$service.8" \
    lib/tmpfiles.d/kolvane-helper.conf share/bash-completion/completions/kolvanectl; do
    [[ -f $prefix/$f ]] || fail "$f missing"
done
for page in "$prefix"/share/man/man*/*; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man $page"
    [[ -z $warnings ]] || fail "$page: $warnings"
done

# Installed programs are stripped (their debug information stays in the build tree), and the
# install step must not rewrite signed programs.
if [[ -z $cxxflags ]]; then
    for f in "$libexec/$service" bin/kolvanectl bin/kolvane-codesign; do
        file -b "$prefix/$f" | grep -q ', stripped' || fail "$f is not stripped"
    done
fi
"$prefix/bin/kolvane-codesign" verify -R "identifier \"$app\"" "$prefix/bin/kolvanectl" >/dev/null || fail "kolvanectl signature"
"$prefix/bin/kolvane-codesign" verify -R "identifier \"$service\"" "$prefix/$libexec/$service" >/dev/null || fail "daemon signature"

expected="$service move /a/A.app /Applications/A.app /run/$service"
cmake -S "$consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$cxxflags" \
    >"$tmp/consumer.log"
cmake --build "$tmp/consumer" >>"$tmp/consumer.log"
[[ $(LD_LIBRARY_PATH=$prefix/$libdir "$tmp/consumer/consumer") == "$expected" ]] || fail "find_package consumer"
ldd "$tmp/consumer/consumer" | grep -q "libHelperShared.so.1 => $prefix/$libdir/" \
    || LD_LIBRARY_PATH=$prefix/$libdir ldd "$tmp/consumer/consumer" | grep -q "libHelperShared.so.1 => $prefix" \
    || fail "consumer does not use the shared library"

# pkg-config, also after the whole tree has been moved elsewhere.
mv "$prefix" "$tmp/moved"
prefix=$tmp/moved
flags=$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags --libs kolvane-client)
[[ $flags != *-std=* ]] || fail "the .pc files force a language level on applications: $flags"
# shellcheck disable=SC2086
g++ $cxxflags -std=c++20 -o "$tmp/pc-consumer" "$consumer/main.cc" $flags
[[ $(LD_LIBRARY_PATH=$prefix/$libdir "$tmp/pc-consumer") == "$expected" ]] || fail "pkg-config consumer"
echo "install: ok"
