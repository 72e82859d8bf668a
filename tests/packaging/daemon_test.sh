#!/usr/bin/env bash
# The daemon started by hand, as an administrator would: its command line, and the socket it
# binds itself without systemd. Runs inside the sandbox (its own /run and test users).
#   daemon_test.sh DAEMON KOLVANECTL AS_USER
set -euo pipefail
daemon=$1 ctl=$2 as_user=$3
service=${daemon##*/}
socket=/run/$service
fail() { echo "FAIL: $*" >&2; exit 1; }
[[ ${KOLVANE_SANDBOX:-} == 1 ]] || fail "run me inside tests/sandbox/sandbox.sh"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT  # a failure leaves nothing behind either
# alice runs a copy of kolvanectl that she can reach wherever the build tree lies.
chmod 0755 "$out"
install -m 0755 -- "$ctl" "$out/kolvanectl"
ctl=$out/kolvanectl

# --help and --version print and exit; anything else is refused; none of them binds a socket.
"$daemon" --help >"$out/help" || fail "--help exit status $?"
grep -q "^usage: $service \[--help | --version\]" "$out/help" || fail "--help text: $(cat "$out/help")"
"$daemon" --version >"$out/version" || fail "--version exit status $?"
grep -Eq "^$service [0-9]+\.[0-9]+\.[0-9]+" "$out/version" || fail "--version: $(cat "$out/version")"
grep -qx "protocol 1" "$out/version" || fail "--version protocol: $(cat "$out/version")"
for args in --bogus "-x" "--help --version" "serve"; do
    status=0
    # shellcheck disable=SC2086
    "$daemon" $args >"$out/stdout" 2>"$out/stderr" || status=$?
    [[ $status == 2 ]] || fail "'$args': exit status $status, expected 2"
    grep -q "unknown argument" "$out/stderr" || fail "'$args': $(cat "$out/stderr")"
    [[ ! -s $out/stdout ]] || fail "'$args' printed on stdout"
done
[[ -z $(ls -A /run) ]] || fail "the command line alone created $(ls -A /run)"

# Waits (scaled by KOLVANE_TEST_TIME_SCALE on a slow machine) for the helper to answer.
answers() {
    local i
    for ((i = 0; i < 100 * ${KOLVANE_TEST_TIME_SCALE:-1}; i++)); do
        [[ $("$as_user" alice "$ctl" version 2>/dev/null) == "helper protocol version 1" ]] && return 0
        sleep 0.05
    done
    return 1
}

# Started by hand as root: creates the socket, mode 0666, and serves.
"$daemon" 2>"$out/first.err" &
first=$!
answers || fail "the hand-started daemon does not answer: $(cat "$out/first.err")"
[[ $(stat -c %A "$socket") == srw-rw-rw- ]] || fail "socket mode $(stat -c %A "$socket")"
inode=$(stat -c %i "$socket")

# A second one finds the first listening: says so, exits non-zero, and touches nothing.
status=0
timeout $((10 * ${KOLVANE_TEST_TIME_SCALE:-1})) "$daemon" 2>"$out/second.err" || status=$?
[[ $status != 0 ]] || fail "a second daemon started over a live socket"
grep -q "in use" "$out/second.err" || fail "second daemon's message: $(cat "$out/second.err")"
[[ $(stat -c %i "$socket") == "$inode" ]] || fail "the second daemon replaced the live socket"
[[ $(ls -A /run) == "$service" ]] || fail "left behind in /run: $(ls -A /run)"
answers || fail "the first daemon stopped answering after the second one's attempt"

# SIGTERM: exits with status 0 and removes the socket it created.
kill -TERM "$first"
status=0
wait "$first" || status=$?
[[ $status == 0 ]] || fail "daemon exit status $status after SIGTERM"
[[ ! -e $socket ]] || fail "the daemon left its socket behind"

# A socket left by a daemon that was killed is stale: the next one replaces it.
"$daemon" 2>"$out/third.err" &
third=$!
answers || fail "third daemon: $(cat "$out/third.err")"
kill -KILL "$third"
wait "$third" || true
[[ -S $socket ]] || fail "SIGKILL should leave the socket (stale) behind"
"$daemon" 2>"$out/fourth.err" &
fourth=$!
answers || fail "a daemon did not replace a stale socket: $(cat "$out/fourth.err")"
kill -TERM "$fourth"
wait "$fourth"
[[ ! -e $socket ]] || fail "the socket is left behind after replacing a stale one"
echo "PASS"
