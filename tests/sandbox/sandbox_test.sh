#!/usr/bin/env bash
# The sandbox offers the layout the end-to-end tests rely on, passes the command's status on,
# and leaves nothing behind: no mount, no file, no process, no user record.
#   sandbox_test.sh PATH/TO/sandbox.sh
set -euo pipefail
sandbox=$(readlink -f -- "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }

mounts_before=$(sort /proc/self/mountinfo | cut -d' ' -f3- | md5sum)
etc_before=$(cat /etc/passwd /etc/group | md5sum)
[[ ! -e /Applications && ! -e /var/folders ]] || fail "host already has /Applications or /var/folders"
# The background process left in the sandbox runs under this name (its argv[0]); the pattern
# matches a command line that begins with it, never a script that merely mentions it.
marker="kolvane-sandbox-leftover-$$"
pattern="^$marker( |\$)"
# Waits of up to $1 seconds, raised by KOLVANE_TEST_TIME_SCALE like every other test's.
scale=${KOLVANE_TEST_TIME_SCALE:-1}
[[ $scale =~ ^[0-9]+(\.[0-9]+)?$ ]] || fail "KOLVANE_TEST_TIME_SCALE must be a number, not \"$scale\""
deadline() { awk -v now="$EPOCHREALTIME" -v s="$1" -v k="${KOLVANE_TEST_TIME_SCALE:-1}" 'BEGIN { printf "%.3f", now + s * k }'; }
before() { awk -v now="$EPOCHREALTIME" -v end="$1" 'BEGIN { exit !(now < end) }'; }
! pgrep -f "$pattern" >/dev/null || fail "a process named $marker runs already"

cd /tmp
set +e
"$sandbox" bash -euo pipefail -c '
    fail() { echo "FAIL inside: $*" >&2; exit 100; }
    [[ $KOLVANE_SANDBOX == 1 ]] || fail "KOLVANE_SANDBOX"
    [[ $PWD == /tmp ]] || fail "cwd not kept: $PWD"
    [[ $(id -u) == 0 ]] || fail "not root"
    [[ $(getent passwd alice) == alice:x:61001:61001:*:/home/alice:* ]] || fail "alice"
    [[ $(getent passwd bob) == bob:x:61002:61002:*:/home/bob:* ]] || fail "bob"
    ! getent passwd 61009 >/dev/null || fail "61009 has a record"
    check() { [[ $(stat -c "%u:%g %a" "$1") == "$2" ]] || fail "$1 is $(stat -c "%u:%g %a" "$1"), want $2"; }
    check /Applications "0:0 755"
    check /home/alice "61001:61001 755"
    check /home/bob "61002:61002 755"
    check /var/folders/xy "0:0 755"
    check /var/folders/xy/T "61001:61001 700"
    check /var/folders/zz/T "61002:61002 700"
    [[ -z $(ls -A /Applications) && -z $(ls -A /run) ]] || fail "/Applications or /run not empty"
    devs=$(stat -c %d /Applications /home /var/folders/xy/T /var/folders/zz/T | sort -u | wc -l)
    [[ $devs == 4 ]] || fail "expected four file systems, got $devs"
    [[ -x /bin/sh && -d /usr/lib && -f '"$sandbox"' ]] || fail "host tree not visible"
    '"$(dirname "$sandbox")"'/as-user.sh alice touch /var/folders/xy/T/mine || fail "alice cannot write her T"
    ! '"$(dirname "$sandbox")"'/as-user.sh bob touch /var/folders/xy/T/theirs 2>/dev/null || fail "bob wrote alice T"
    '"$(dirname "$sandbox")"'/as-user.sh 61009 sh -c "[ \$(id -u) = 61009 ] && [ \$(id -G) = 61009 ]" || fail "61009"
    mkdir /Applications/Left.app /run/left
    ! pgrep -f "'"$pattern"'" >/dev/null || fail "the pattern matches this script"
    setsid bash -c "exec -a '"$marker"' sleep 1000" </dev/null >/dev/null 2>&1 &
    '"$(declare -f deadline before)"'
    end=$(deadline 5)
    until pgrep -f "'"$pattern"'" >/dev/null; do
        before "$end" || fail "background process did not start"
        sleep 0.01
    done
    exit 42
'
status=$?
set -e
[[ $status == 42 ]] || fail "status $status, want 42"

# The kernel kills what was left in the sandbox's PID namespace as it ends; that may take a moment.
end=$(deadline 5)
while pgrep -f "$pattern" >/dev/null; do
    before "$end" || fail "a process outlived the sandbox"
    sleep 0.01
done
[[ $(sort /proc/self/mountinfo | cut -d' ' -f3- | md5sum) == "$mounts_before" ]] || fail "mount table changed"
[[ $(cat /etc/passwd /etc/group | md5sum) == "$etc_before" ]] || fail "/etc/passwd or /etc/group changed"
[[ ! -e /Applications && ! -e /var/folders && ! -e /run/left && ! -e /run/stage ]] || fail "files left behind"
echo "sandbox: ok"
