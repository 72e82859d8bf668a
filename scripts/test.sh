#!/usr/bin/env bash
# The whole check, in stages: the formatting and the README's package lines, a normal build
# with every test, clang-tidy (the checks of .clang-tidy), and an AddressSanitizer +
# UndefinedBehaviorSanitizer build with every test. Every stage runs, whatever became of the
# ones before it; the end lists each stage's result, and the exit status is 0 only when all
# passed. Run as root on Debian 12, in a clone or any copy of the source tree (no .git needed):
#   ./scripts/test.sh
# Installs the missing packages of `scripts/deps.sh --list test`. The build directories
# (build/test, build/asan) are kept at mode 0700, so that a test that wrongly lets another
# user run something from the build tree fails on every machine. KOLVANE_JOBS=N limits the
# parallel jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh

if [[ $EUID -ne 0 ]]; then
    echo "test.sh: run as root (the tests exercise a root daemon in private namespaces)" >&2
    exit 1
fi
kolvane_install_deps test

jobs=${KOLVANE_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "test.sh: KOLVANE_JOBS must be a positive number, not \"$jobs\"" >&2; exit 2; }

results=()
failed=0
# stage NAME CMD...: runs one stage and records how it went.
stage() {
    local name=$1 status=0
    shift
    echo "== $name"
    "$@" || status=$?
    if ((status == 0)); then
        results+=("passed  $name")
    else
        results+=("FAILED  $name (status $status)")
        failed=1
    fi
}

# The project's sources, from the file tree (a copy without .git has them too).
sources() { find channel client codesign core front platform shared tests varlink -type f \( -name '*.cc' -o -name '*.h' \) | sort; }
# Benchmarks are left out: the checked build does not build them, so clang-tidy has no
# compile command for them.
tidy_sources() {
    find shared/src platform/src codesign/src codesign/tool varlink/src channel core front client/src -type f -name '*.cc' \
        -not -path '*/bench/*' | sort
}

format() { sources | xargs clang-format --dry-run --Werror; }

# The README's two package lines are deps.sh's lists: the demo's, then what the tests add.
readme_packages() {
    local lines demo test
    lines=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' README.md | sed -n 's/^apt-get install --no-install-recommends //p')
    [[ $(wc -l <<<"$lines") == 2 ]] || { echo "README.md: want two 'apt-get install --no-install-recommends' lines" >&2; return 1; }
    demo=$(head -1 <<<"$lines" | tr -s ' ' '\n' | sort)
    test=$(tr -s ' ' '\n' <<<"$lines" | sort)
    [[ $demo == "$(kolvane_deps demo | sort)" ]] ||
        { echo "README.md's first package line is not 'scripts/deps.sh --list demo'" >&2; return 1; }
    [[ $test == "$(kolvane_deps test | sort)" ]] ||
        { echo "README.md's two package lines are not 'scripts/deps.sh --list test'" >&2; return 1; }
}

build() {
    local dir=$1
    shift
    mkdir -p "$dir"
    chmod 0700 "$dir"
    # The tests run built programs as other users (a test's own children among them), so the
    # programs are readable by others, as a package build makes them, whatever the runner's
    # umask: the build has umask 022, the build directory stays 0700. The tests themselves run
    # under the runner's umask.
    (umask 022 && cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLVANE_BUILD_TESTS=ON "$@" >/dev/null &&
        cmake --build "$dir" -j "$jobs") &&
        (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 900)
}

# clang-tidy prints "N warnings generated." for the compiler warnings it counted and did not
# show; only what it shows is of interest.
tidy() {
    [[ -f build/test/compile_commands.json ]] || { echo "no build/test/compile_commands.json" >&2; return 1; }
    tidy_sources | xargs -P "$jobs" -n 4 clang-tidy -p build/test --quiet \
        --extra-arg=-Wno-unknown-warning-option 2>&1 | { grep -Ev '^[0-9]+ warnings? generated\.$' || true; }
}

stage "formatting" format
stage "README package lines" readme_packages
stage "build and test build/test" build build/test
stage "clang-tidy" tidy
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    stage "build and test build/asan (AddressSanitizer, UndefinedBehaviorSanitizer)" build build/asan -DKOLVANE_SANITIZE=ON

echo "== results"
printf '   %s\n' "${results[@]}"
if ((failed)); then
    echo "== some stages FAILED"
    exit 1
fi
echo "== all stages passed"
