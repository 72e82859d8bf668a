#!/usr/bin/env bash
# Builds the project twice (normal, and with AddressSanitizer + UndefinedBehaviorSanitizer),
# runs every test in both builds, and checks the formatting and the checks of .clang-tidy.
# Run as root on Debian 12:
#   sudo ./scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

if [[ $EUID -ne 0 ]]; then
    echo "test.sh: run as root (the tests exercise a root daemon in private namespaces)" >&2
    exit 1
fi
kolvane_install_deps

jobs=$(nproc)
echo "== formatting"
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror

run_build() {
    local dir=$1
    shift
    echo "== build $dir"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLVANE_BUILD_TESTS=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "== test $dir"
    (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 900)
}

run_build build/test
echo "== clang-tidy (the checks of .clang-tidy, on the project's own sources)"
git ls-files 'shared/src/*.cc' 'platform/src/*.cc' 'codesign/src/*.cc' 'codesign/tool/*.cc' \
    'transport/src/*.cc' 'helper/*.cc' 'client/src/*.cc' |
    xargs -P "$jobs" -n 4 clang-tidy -p build/test --quiet --extra-arg=-Wno-unknown-warning-option
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_build build/asan -DKOLVANE_SANITIZE=ON
echo "== all tests passed"
