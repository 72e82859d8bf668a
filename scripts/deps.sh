#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, if any is missing.
# Sourced by the project's scripts; needs root (apt-get).
kolvane_install_deps() {
    local packages=(
        cmake make g++ clang pkg-config
        libgtest-dev libgmock-dev libbenchmark-dev
        libssl-dev openssl
        clang-format clang-tidy
        util-linux systemd faketime
        dpkg-dev file
        debhelper lintian git
        systemd-container
    )
    local missing=()
    local p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "== installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}
