#!/usr/bin/env bash
# Daemon CPU time per Version request on an open connection, in the test sandbox:
#   sudo tests/sandbox/sandbox.sh client/bench/cpu-per-request.sh DAEMON KOLVANE_CLIENT_BENCH
# (both built with the same signing identity; the bench runs as alice).
set -euo pipefail
[[ ${KOLVANE_SANDBOX:-} == 1 ]] || { echo "cpu-per-request.sh: run me through tests/sandbox/sandbox.sh" >&2; exit 2; }
daemon=$1
bench=$2
socket=/run/$(basename "$daemon")
"$daemon" & pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -S $socket ]] && break; sleep 0.05; done
cpu() { awk '{print $14+$15}' /proc/$pid/stat; }
as_user="$(dirname "$(readlink -f -- "${BASH_SOURCE[0]}")")/../../tests/sandbox/as-user.sh"
"$as_user" alice "$bench" --benchmark_filter=HelperVersionRoundTrip --benchmark_min_time=0.2 >/dev/null 2>&1
before=$(cpu)
out=$("$as_user" alice env KOLVANE_BENCH_SOCKET=$socket "$bench" --benchmark_filter=HelperVersionRoundTrip --benchmark_min_time=3 --benchmark_format=json 2>/dev/null)
after=$(cpu)
iters=$(echo "$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["iterations"])')
python3 -c "print('daemon CPU per Version request: %.2f us over %d requests' % (($after-$before)*1e6/$(getconf CLK_TCK)/$iters, $iters))"
