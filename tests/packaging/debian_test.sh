#!/usr/bin/env bash
# Builds the Debian packages from a copy of the source tree, as the README says
# (dpkg-buildpackage -b -us -uc), and checks them: lintian --pedantic without errors or
# warnings, every file in its package, programs stripped with valid signatures, libraries
# exporting only their API, the development identity marked in the version, and an
# application building against the -dev package with CMake and with pkg-config.
#   debian_test.sh SOURCE_DIR OUT_DIR JOBS
# Leaves the packages in OUT_DIR for the tests that install them. Exit 77: a tool is missing.
set -euo pipefail
src=$1 out=$2 jobs=${3:-2}
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in dpkg-buildpackage dh lintian; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing (scripts/deps.sh installs it)"; exit 77; }
done
service=com.kolvane.desktop.helper app=com.kolvane.desktop

# No packages of an earlier run stay behind for the tests that install them.
rm -rf "$out"
tmp=$(mktemp -d /tmp/kolvane-debian.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# Everything that wants a temporary file (lintian leaves some) gets it here, and loses it with $tmp.
mkdir "$tmp/tmp"
export TMPDIR=$tmp/tmp
# The files of the source tree as a fresh clone has them: never what .gitignore names (build
# trees, what dpkg-buildpackage leaves). No git needed: a copy without .git works too.
excludes=(--exclude=./.git)
while IFS= read -r line; do
    [[ -z $line || $line == \#* ]] && continue
    [[ $line != *'!'* && $line != *'**'* ]] || fail ".gitignore line \"$line\" is more than this copy understands"
    pattern=${line%/}
    if [[ $pattern == /* ]]; then
        excludes+=(--anchored "--exclude=.$pattern")
    else
        excludes+=(--no-anchored "--exclude=$pattern")
    fi
done <"$src/.gitignore"
mkdir "$tmp/kolvane-helper"
tar -C "$src" -cf - "${excludes[@]}" . | tar -C "$tmp/kolvane-helper" -xf -
(cd "$tmp/kolvane-helper" && dpkg-checkbuilddeps) >"$tmp/builddeps.log" 2>&1 || {
    missing=$(sed -n 's/.*Unmet build dependencies: //p' "$tmp/builddeps.log")
    [[ -n $missing ]] || { cat "$tmp/builddeps.log" >&2; fail "dpkg-checkbuilddeps"; }
    echo "SKIP: build dependencies missing: $missing (scripts/deps.sh --install test installs them)"
    exit 77
}
(
    cd "$tmp/kolvane-helper"
    DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -us -uc >"$tmp/build.log" 2>&1
) || { tail -50 "$tmp/build.log" >&2; fail "dpkg-buildpackage"; }
grep -q "Signing identity: DEVELOPMENT identity" "$tmp/build.log" || fail "the build did not say it uses the development identity"

mkdir -p "$out"
cp "$tmp"/*.deb "$out/"
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)+devidentity
for p in kolvane-helper libhelpershared1 libkolvaneclient1 libkolvaneclient-dev; do
    [[ -f $out/${p}_${version}_$(dpkg --print-architecture).deb ]] || fail "no package $p $version: $(ls "$out")"
done

# lintian: no error, no warning; the info tags left are printed for the record.
lintian --pedantic --info --display-level '>=pedantic' "$out"/*.deb >"$tmp/lintian.log" 2>&1 || true
if grep -E '^[EW]: ' "$tmp/lintian.log"; then fail "lintian reports errors or warnings"; fi
grep -E '^[IPX]: ' "$tmp/lintian.log" | sort | uniq -c || true

list() { dpkg-deb -c "$out/${1}_${version}_"*.deb | awk '{print $6}' | sed 's|^\./|/|'; }
expect() {
    local package=$1 file
    shift
    for file in "$@"; do list "$package" | grep -qx -- "$file" || fail "$file not in $package"; done
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect kolvane-helper "/usr/libexec/$service" /usr/bin/kolvanectl /usr/bin/kolvane-codesign \
    "/lib/systemd/system/$service.socket" "/lib/systemd/system/$service.service" \
    /usr/lib/tmpfiles.d/kolvane-helper.conf /usr/share/man/man1/kolvanectl.1.gz \
    /usr/share/man/man1/kolvane-codesign.1.gz "/usr/share/man/man8/$service.8.gz" \
    /usr/share/bash-completion/completions/kolvanectl /usr/share/doc/kolvane-helper/copyright
expect libhelpershared1 "/usr/lib/$multiarch/libHelperShared.so.1"
expect libkolvaneclient1 "/usr/lib/$multiarch/libKolvaneClient.so.1"
expect libkolvaneclient-dev /usr/include/KolvaneClient/Client.h /usr/include/KolvaneClient/ClientError.h \
    /usr/include/KolvaneClient/OutcomeUnknown.h /usr/include/HelperShared/PrivOp.h \
    "/usr/lib/$multiarch/libKolvaneClient.so" "/usr/lib/$multiarch/libHelperShared.so" \
    "/usr/lib/$multiarch/cmake/HelperShared/HelperSharedConfig.cmake" \
    "/usr/lib/$multiarch/pkgconfig/kolvane-client.pc"
! list kolvane-helper | grep -Eq '\.so(\.|$)' || fail "a library in the daemon package"

root=$tmp/root
for deb in "$out"/*.deb; do dpkg-deb -x "$deb" "$root"; done
grep -qx 'd /Applications 0755 root root -' "$root/usr/lib/tmpfiles.d/kolvane-helper.conf" || fail "tmpfiles entry"
grep -q "^Documentation=man:$service(8) man:kolvanectl(1)$" "$root/lib/systemd/system/$service.service" \
    || fail "the service names its manual pages"

# Stripped, and the signatures still verify (against the anchor built into this build).
for f in "$root/usr/libexec/$service" "$root/usr/bin/kolvanectl" "$root/usr/bin/kolvane-codesign"; do
    file -b "$f" | grep -q ', stripped' || fail "$f is not stripped"
done
"$root/usr/bin/kolvane-codesign" verify -R "anchor apple generic and identifier \"$service\"" \
    "$root/usr/libexec/$service" >/dev/null || fail "daemon signature"
"$root/usr/bin/kolvane-codesign" verify -R "anchor apple generic and identifier \"$app\"" \
    "$root/usr/bin/kolvanectl" >/dev/null || fail "kolvanectl signature"
"$root/usr/libexec/$service" --version | grep -q "+devidentity" || fail "the daemon's version lacks the mark"

# The libraries export their own namespace only.
for lib in HelperShared KolvaneClient; do
    nm -D --defined-only -C "$root/usr/lib/$multiarch/lib$lib.so.1" | awk '{ $1 = $2 = ""; print }' |
        sed 's/^ *//' | grep -v "^$lib::\|^typeinfo.* for $lib::\|^vtable for $lib::\|^[A-Z_0-9]*$" \
        >"$tmp/exported" || true
    [[ ! -s $tmp/exported ]] || fail "lib$lib exports more than its API: $(head -5 "$tmp/exported")"
done

# An application builds against the -dev package, with CMake and with pkg-config; pkg-config
# leaves the language level to the application.
consumer=$src/tests/packaging/consumer
expected="$service move /a/A.app /Applications/A.app /run/$service"
cmake -S "$consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$root/usr" >"$tmp/consumer.log" 2>&1 &&
    cmake --build "$tmp/consumer" >>"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log" >&2; fail "CMake consumer"; }
[[ $(LD_LIBRARY_PATH=$root/usr/lib/$multiarch "$tmp/consumer/consumer") == "$expected" ]] || fail "CMake consumer output"
pc() { PKG_CONFIG_SYSROOT_DIR= PKG_CONFIG_LIBDIR=$root/usr/lib/$multiarch/pkgconfig pkg-config "$@" kolvane-client; }
! pc --cflags | grep -q -- '-std=' || fail "the .pc file forces a language level: $(pc --cflags)"
# shellcheck disable=SC2046
g++ -std=c++20 -o "$tmp/pc-consumer" "$consumer/main.cc" $(pc --cflags --libs) || fail "pkg-config consumer"
[[ $(LD_LIBRARY_PATH=$root/usr/lib/$multiarch "$tmp/pc-consumer") == "$expected" ]] || fail "pkg-config consumer output"
echo "debian: ok"
