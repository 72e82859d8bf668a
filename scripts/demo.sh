#!/usr/bin/env bash
# The main job, end to end, on a fresh Debian 12 machine (as root):
#
#   ./scripts/demo.sh
#
# Installs the Debian packages it needs (`scripts/deps.sh --list demo`, those missing), builds
# the project (Release) in build/release, then, inside a throw-away sandbox (tests/sandbox/sandbox.sh: its own
# /Applications, /run, /home, /var/folders and test users alice and bob), starts the daemon as
# root and sends it requests with the signed kolvanectl: the road of one request (a bundle
# downloaded into alice's temporary folder moved to /Applications, given to her and touched)
# and a few batches the policy refuses. Prints each request and reply, then a summary. Can be
# run again and again; leaves nothing behind but the build directory.
set -euo pipefail

if [[ ${1:-} == --in-sandbox ]]; then
    in_sandbox=1
    build=$2
else
    in_sandbox=0
fi
cd "$(dirname "$0")/.."
repo=$PWD

if ((!in_sandbox)); then
    if [[ $EUID -ne 0 ]]; then
        echo "demo.sh: run as root (it installs packages and runs a root daemon in a sandbox)" >&2
        exit 1
    fi
    . scripts/deps.sh
    kolvane_install_deps demo
    build=$repo/build/release
    echo "== building (Release) in $build"
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOLVANE_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j "${KOLVANE_JOBS:-$(nproc)}" --target helperd kolvanectl >/dev/null
    exec tests/sandbox/sandbox.sh "$repo/scripts/demo.sh" --in-sandbox "$build"
fi

# ---- Inside the sandbox: we are root in a private copy of the machine's tree.
service=$(sed -n 's/^KOLVANE_APP_IDENTIFIER:STRING=//p' "$build/CMakeCache.txt").helper
daemon=$build/core/$service
# The users run a copy of kolvanectl in the sandbox's /run: they may not be able to reach the
# build tree (a clone in root's home, or in a 0700 folder below /tmp).
install -d -m 0755 /run/kolvane-programs
install -m 0755 "$build/client/kolvanectl" /run/kolvane-programs/kolvanectl
ctl=/run/kolvane-programs/kolvanectl
as_user=$repo/tests/sandbox/as-user.sh
bold=$'\e[1m' green=$'\e[32m' red=$'\e[31m' dim=$'\e[2m' off=$'\e[0m'
[[ -t 1 ]] || bold='' green='' red='' dim='' off=''
expected_ok=0
unexpected=0

say() { printf '\n%s%s%s\n' "$bold" "$*" "$off"; }
show() { printf '%s%s%s\n' "$dim" "$*" "$off"; }

# request WHO EXPECTED_STATUS EXPECTED_REPLY ARG...: sends one request with kolvanectl as WHO
# and prints it, the reply, and whether that is what the policy promises.
request() {
    local who=$1 want_status=$2 want=$3
    shift 3
    local out status=0
    printf '  %s$ kolvanectl %s\n' "$who" "$*"
    out=$("$as_user" "$who" "$ctl" "$@" 2>&1) || status=$?
    printf '  reply (exit %d): %s\n' "$status" "$out"
    # The reply's first line; a refusal has a line of English under it.
    if [[ $status == "$want_status" && ${out%%$'\n'*} == "$want" ]]; then
        printf '  %sas expected%s\n' "$green" "$off"
        expected_ok=$((expected_ok + 1))
    else
        printf '  %sUNEXPECTED: wanted exit %s and "%s"%s\n' "$red" "$want_status" "$want" "$off"
        unexpected=$((unexpected + 1))
    fi
}

say "1. The daemon starts as root and creates its socket"
"$daemon" &
daemon_pid=$!
for _ in $(seq 500); do [[ -S /run/$service ]] && break; sleep 0.01; done
show "  $(ls -l "/run/$service")"

say "2. Alice's browser downloaded New.app into her temporary folder /var/folders/xy/T"
"$as_user" alice mkdir -p /var/folders/xy/T/New.app/Contents/MacOS /var/folders/xy/T/New.app/Contents/Resources
"$as_user" alice sh -c 'printf "#!/bin/sh\necho hello from New\n" > /var/folders/xy/T/New.app/Contents/MacOS/New
                       chmod 755 /var/folders/xy/T/New.app/Contents/MacOS/New
                       echo "<plist/>" > /var/folders/xy/T/New.app/Contents/Info.plist'
# An installer run by root left a file behind inside the bundle.
echo "unpacked" >/var/folders/xy/T/New.app/Contents/Resources/install.log
touch -d 2001-01-01 /var/folders/xy/T/New.app
show "$(cd /var/folders/xy/T && find New.app -printf '  %M %u:%g %TY-%Tm-%Td  %p\n' | sort -k4)"
show "  /var/folders/xy/T and /Applications are different file systems: $(stat -c %d /var/folders/xy/T) vs $(stat -c %d /Applications)"

say "3. The road of one request: move it to /Applications, give it to alice, touch it"
show "$("$as_user" alice "$ctl" run --dry-run move /var/folders/xy/T/New.app /Applications/New.app \
    chown /Applications/New.app touch /Applications/New.app | sed 's/^/  as shell: /')"
request alice 0 success run move /var/folders/xy/T/New.app /Applications/New.app \
    chown /Applications/New.app touch /Applications/New.app
show "$(cd /Applications && find New.app -printf '  %M %u:%g %TY-%Tm-%Td  %p\n' | sort -k4)"
if [[ -e /var/folders/xy/T/New.app ]]; then
    printf '  %sUNEXPECTED: the source is still there%s\n' "$red" "$off"
    unexpected=$((unexpected + 1))
fi
show "  $(/Applications/New.app/Contents/MacOS/New)"

say "4. Batches the policy refuses (nothing of them runs)"
"$as_user" alice mkdir /var/folders/xy/T/Another.app /home/alice/Mine.app
"$as_user" alice ln -s /Applications/New.app /var/folders/xy/T/Link.app
echo "  moving a bundle around inside /Applications:"
request alice 1 "kolvanectl: 不在「应用程序」内部搬动：/Applications/New.app → /Applications/Renamed.app" \
    run move /Applications/New.app /Applications/Renamed.app
echo "  a symbolic link as the source:"
request alice 1 "kolvanectl: 不挪符号链接：/var/folders/xy/T/Link.app" run move /var/folders/xy/T/Link.app /home/alice/Link.app
echo "  a target that exists:"
request alice 1 "kolvanectl: 目标已存在：/Applications/New.app" run move /var/folders/xy/T/Another.app /Applications/New.app
echo "  something that is not a bundle:"
request alice 1 "kolvanectl: 只能挪 .app：/home/alice/.profile → /Applications/profile.app" \
    run move /home/alice/.profile /Applications/profile.app
echo "  bob acting on a bundle in alice's home:"
request bob 1 "kolvanectl: 位置不在允许范围：/home/alice/Mine.app → /Applications/Mine.app" \
    run move /home/alice/Mine.app /Applications/Mine.app
echo "  a good first operation does not run when the second is refused:"
request alice 1 "kolvanectl: 位置不在允许范围：/etc/New.app" \
    run move /var/folders/xy/T/Another.app /home/alice/Another.app touch /etc/New.app
echo "  root itself gets no service (the helper is for ordinary users):"
request root 1 "kolvanectl: the helper serves no requests of root; run kolvanectl as the user the bundles are for (--dry-run --user=NAME checks a batch for another user)" version

say "5. Stopping: on its own the daemon ends after two idle minutes; systemctl stop (SIGTERM) ends it now, with status 0"
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
show "  daemon exit status: $status"
[[ $status == 0 ]] || unexpected=$((unexpected + 1))

say "Summary"
echo "  $expected_ok requests answered as the policy promises, $unexpected unexpected results"
echo "  (the sandbox, its /Applications, /home, /var/folders and test users are gone when this ends)"
((unexpected == 0))
