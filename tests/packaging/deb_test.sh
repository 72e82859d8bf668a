#!/usr/bin/env bash
# CPack builds a .deb for prefix /usr with the daemon, the units naming it, the maintainer
# scripts and the shared-library dependencies. (Installing it would change this machine, so
# the package is only taken apart.)
#   deb_test.sh BUILD_DIR MACH_SERVICE
set -euo pipefail
build=$1 service=$2
tmp=$(mktemp -d /tmp/kolvane-deb.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || {
    cat "$tmp/cpack.log" >&2
    fail "cpack"
}
deb=$(ls "$tmp"/out/*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' >"$tmp/files"
for f in "./usr/libexec/$service" ./usr/bin/kolvanectl ./usr/bin/kolvane-codesign \
    "./usr/lib/systemd/system/$service.socket" "./usr/lib/systemd/system/$service.service" \
    ./usr/include/HelperShared/PrivOp.h "./usr/share/kolvane-helper/launchd/$service.plist"; do
    grep -qx -- "$f" "$tmp/files" || fail "$f not in the package"
done
grep -q '/libHelperShared.so.1' "$tmp/files" || fail "shared library not in the package"
grep -q '/libKolvaneClient.so.1' "$tmp/files" || fail "client library not in the package"

dpkg-deb -I "$deb" >"$tmp/info"
grep -q "^ Package: kolvane-helper$" "$tmp/info" || fail "package name"
grep -Eq "^ Depends: .*libc6" "$tmp/info" || fail "shared-library dependencies"
grep -Eq "^ Depends: .*libssl3" "$tmp/info" || fail "libssl3 dependency"
for s in postinst prerm postrm; do
    grep -q " $s" "$tmp/info" || fail "$s missing"
done

dpkg-deb -x "$deb" "$tmp/root"
dpkg-deb -e "$deb" "$tmp/control"
grep -qx "ExecStart=/usr/libexec/$service" "$tmp/root/usr/lib/systemd/system/$service.service" || fail "ExecStart"
grep -q "systemctl enable $service.socket" "$tmp/control/postinst" || fail "postinst enables the socket"
grep -q "systemctl stop $service.socket" "$tmp/control/prerm" || fail "prerm stops the socket"
for s in postinst prerm postrm; do
    sh -n "$tmp/control/$s" || fail "$s is not valid sh"
done
echo "deb: ok"
