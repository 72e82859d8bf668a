#!/usr/bin/env bash
# The Debian 12 packages of the README's two commands, in one place:
#   demo  what ./scripts/demo.sh needs: a Release build of the daemon and kolvanectl
#   test  what ./scripts/test.sh needs: all of demo's, and the tests' tools
# The README's package lines are these lists; ./scripts/test.sh checks that they match.
#
#   scripts/deps.sh --list demo|test    prints a list, one line
#   scripts/deps.sh --install demo|test installs what is missing of it (root; apt-get)
#   . scripts/deps.sh                    defines kolvane_deps and kolvane_install_deps
kolvane_demo_packages=(cmake make g++ libssl-dev openssl)
# build-essential for dpkg-buildpackage's build dependencies; pkg-config, debhelper, file and
# lintian build and check the Debian packages; systemd (systemd-analyze) checks the units,
# systemd-container boots them in a throw-away container; faketime compresses the idle tests'
# time; util-linux (unshare, setpriv) is part of every installation and listed for the
# record; qemu-system-x86, the
# kernel of linux-image-amd64 (with its modules), busybox-static, btrfs-progs and python3 run
# the power-cut test's virtual machine; btrfs-progs and xfsprogs make the file systems on which
# a copy shares its extents (the copy-limits test); groff-base formats the manual pages in
# every locale, and tmux runs the completion in an interactive bash (their tests); bindfs and
# fuse3 put a bundle on a FUSE mount, root's and a user's own (the copy-limits test).
kolvane_test_extra_packages=(build-essential pkg-config libgtest-dev libgmock-dev
    clang-format clang-tidy util-linux systemd systemd-container faketime
    debhelper file lintian qemu-system-x86 linux-image-amd64 busybox-static
    btrfs-progs python3 xfsprogs groff-base tmux bindfs fuse3)

# kolvane_deps demo|test: prints the packages of that list, one per line.
kolvane_deps() {
    case ${1:-} in
        demo) printf '%s\n' "${kolvane_demo_packages[@]}" ;;
        test) printf '%s\n' "${kolvane_demo_packages[@]}" "${kolvane_test_extra_packages[@]}" ;;
        *) echo "deps.sh: which list? demo or test, not \"${1:-}\"" >&2; return 2 ;;
    esac
}

# kolvane_install_deps demo|test: installs those of the list that are missing.
kolvane_install_deps() {
    local packages missing=() p
    packages=$(kolvane_deps "$@") || return
    for p in $packages; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    echo "== installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || return
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || {
        echo "deps.sh: apt-get install ${missing[*]} failed" >&2
        return 1
    }
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    set -euo pipefail
    case ${1:-} in
        --list) kolvane_deps "${2:-}" | paste -sd' ' ;;
        --install)
            [[ $EUID == 0 ]] || { echo "deps.sh: --install needs root (apt-get)" >&2; exit 1; }
            kolvane_install_deps "${2:-}"
            ;;
        -h | --help) sed -n '2,9s/^# \{0,1\}//p' "$0" ;;
        *) echo "usage: scripts/deps.sh --list|--install demo|test (see --help)" >&2; exit 2 ;;
    esac
fi
