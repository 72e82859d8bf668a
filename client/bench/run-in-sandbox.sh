#!/usr/bin/env bash
# Runs the client benchmarks against the real helper inside the test sandbox, as alice:
#
#   sudo tests/sandbox/sandbox.sh client/bench/run-in-sandbox.sh BUILD_DIR [BENCHMARK_FLAG...]
#
# BUILD_DIR is a build configured with -DKOLVANE_BUILD_BENCHMARKS=ON and built (the helper,
# kolvanectl and kolvane_client_bench, all signed by the build's identity). The helper runs
# as root and creates its own socket; bundles start in alice's temporary folder
# /var/folders/xy/T and go to /Applications (another file system, as in real installs); the
# shell baseline moves them into /Applications/.bench-shell, a folder alice owns on the same
# file system, since it runs without root.
set -euo pipefail
[[ ${KOLVANE_SANDBOX:-} == 1 ]] || { echo "run-in-sandbox.sh: run me through tests/sandbox/sandbox.sh" >&2; exit 2; }
build=$(readlink -f -- "${1:?usage: run-in-sandbox.sh BUILD_DIR [BENCHMARK_FLAG...]}")
shift
here=$(dirname "$(readlink -f -- "${BASH_SOURCE[0]}")")
as_user="$here/../../tests/sandbox/as-user.sh"

daemon=${KOLVANE_HELPER_BINARY:-$(ls "$build"/core/*.helper)}
bench=${KOLVANE_BENCH_BINARY:-$build/client/bench/kolvane_client_bench}
socket=/run/$(basename "$daemon")

"$daemon" &
daemon_pid=$!
trap 'kill "$daemon_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    [[ -S $socket ]] && break
    sleep 0.05
done
[[ -S $socket ]] || { echo "run-in-sandbox.sh: the helper did not create $socket" >&2; exit 1; }

install -d -o alice -g alice -m 0755 /Applications/.bench-shell
"$as_user" alice env \
    KOLVANE_BENCH_SOCKET="$socket" \
    KOLVANE_BENCH_SOURCE_DIR=/var/folders/xy/T \
    KOLVANE_BENCH_APPLICATIONS=/Applications \
    KOLVANE_BENCH_SHELL_DIR=/Applications/.bench-shell \
    "$bench" "$@"
