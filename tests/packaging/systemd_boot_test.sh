#!/usr/bin/env bash
# The Debian packages under a real systemd: boots systemd as PID 1 in a throw-away container
# whose root is an overlay of this machine's / (read-only) with a tmpfs on top, installs the
# packages there and checks what an administrator and a user would see:
#   - installed into the image before it boots (as into a chroot): the socket enabled, and
#     listening after the boot;
#   - installed on the running system: the socket enabled and listening (srw-rw-rw-), the
#     service inactive, /Applications made;
#   - an ordinary user's `kolvanectl version` starts the service; a reinstall stops it once,
#     without warnings; the road of one request;
#   - a bundle moved out of a home outside /home;
#   - the service's effective capabilities, NoNewPrivs and seccomp as the unit says;
#   - the idle exit (time compressed with libfaketime) with status 0, the next connection
#     starting it again;
#   - a user keeping her own front stopped delays neither a stop nor the idle exit, nor the
#     next user's answer;
#   - `systemctl disable` kept through an upgrade to a rebuilt package;
#   - purge removing everything but the user's bundles.
# Nothing lands on the host: a private mount namespace, the overlay's upper layer and a tmpfs
# over /run/systemd take every write, and the container's cgroups are removed at the end.
#   systemd_boot_test.sh DEBS_DIR
# Exit 77 (skipped) with the reason when this machine cannot boot such a container.
set -euo pipefail
debs=$1
skip() { echo "SKIP: $*"; exit 77; }
leader=
fail() {
    echo "FAIL: $*" >&2
    if [[ -n $leader ]]; then
        inside systemctl status --no-pager --lines=20 "$service.socket" "$service.service" >&2 || true
    fi
    exit 1
}
service=com.kolvane.desktop.helper
# The container's own folders and files are made as a system's are (a runner's umask 077 left
# them unreadable to the container's D-Bus, and its boot never finished).
umask 022
scale=${KOLVANE_TEST_TIME_SCALE:-1}

if [[ ${_KOLVANE_BOOT_STAGE:-} != inner ]]; then
    [[ $EUID == 0 ]] || skip "needs root (mount namespaces, cgroups, systemd-nspawn)"
    command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is missing (Debian package systemd-container; scripts/deps.sh installs it)"
    [[ -x /lib/systemd/systemd ]] || skip "systemd is not installed"
    grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || true
    grep -qw overlay /proc/filesystems || skip "the kernel has no overlayfs"
    ls "$debs"/kolvane-helper_*.deb >/dev/null 2>&1 || skip "no packages in $debs (packaging.debian makes them; it was skipped or failed)"
    export _KOLVANE_BOOT_STAGE=inner
    exec unshare --mount --propagation private --fork --kill-child -- "$0" "$@"
fi

# --- From here on: a private mount namespace. Writable cgroups of our own, below the host's.
cgroups=()
for hierarchy in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd /sys/fs/cgroup; do
    [[ -w $hierarchy/cgroup.procs ]] || continue
    dir=$hierarchy/kolvane-boot-$$
    mkdir "$dir" && echo $$ >"$dir/cgroup.procs" && cgroups+=("$dir")
    [[ $hierarchy == /sys/fs/cgroup ]] && break
done
((${#cgroups[@]})) || skip "no writable cgroup hierarchy for the container"

stage=$(mktemp -d /tmp/kolvane-boot.XXXXXX)
root=$stage/root
nspawn_pid=
cleanup() {
    set +e
    [[ -n $nspawn_pid ]] && kill -TERM "$nspawn_pid" 2>/dev/null && wait "$nspawn_pid" 2>/dev/null
    for dir in "${cgroups[@]}"; do
        # Processes back to the parent, then the container's sub-cgroups, deepest first.
        while read -r pid; do echo "$pid" >"${dir%/*}/cgroup.procs"; done <"$dir/cgroup.procs" 2>/dev/null
        find "$dir" -mindepth 1 -depth -type d -exec rmdir {} + 2>/dev/null
        rmdir "$dir"
    done
    umount -R "$root" 2>/dev/null
    umount -R "$stage" 2>/dev/null
    rmdir "$stage"
}
trap cleanup EXIT

mount -t tmpfs -o mode=0755 kolvane-boot "$stage"
mkdir "$stage/upper" "$stage/work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$stage/upper,workdir=$stage/work" "$root" ||
    skip "cannot mount an overlay over /"
# systemd-nspawn keeps its own state below /run/systemd: a tmpfs, so none of it reaches the host
# (where there is none, a tmpfs over all of /run, seen by this namespace only).
if [[ -d /run/systemd ]]; then
    mount -t tmpfs -o mode=0755 kolvane-run-systemd /run/systemd
else
    mount -t tmpfs -o mode=0755 kolvane-run /run
    mkdir /run/systemd
fi

# The container starts from this machine's own configuration; what is slow or pointless in a
# throw-away container is masked: timers, the host's database server, every service the host
# enables for itself.
mask() { ln -sf /dev/null "$root/etc/systemd/system/$1"; }
for wants in "$root"/etc/systemd/system/*.wants; do
    for unit in "$wants"/*; do
        [[ -e $unit || -L $unit ]] && mask "${unit##*/}"
    done
done
for unit in timers.target systemd-logind.service getty.target console-getty.service \
    systemd-networkd.service systemd-resolved.service systemd-timesyncd.service; do
    mask "$unit"
done
mkdir -p "$root/var/tmp/kolvane-debs"
cp "$debs"/*.deb "$root/var/tmp/kolvane-debs/"
: >"$root/etc/machine-id"
# A stock Debian system lets packages start their services; an image built for containers
# often forbids it with policy-rc.d (exit 101). Gone from the container only.
rm -f "$root/usr/sbin/policy-rc.d"

# --- Installed into the image before it boots, as into a chroot: no systemd runs there, so the
# socket is only enabled, to start at the first boot.
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
chroot "$root" sh -c 'dpkg -i /var/tmp/kolvane-debs/*.deb' >"$stage/chroot.log" 2>&1 ||
    { cat "$stage/chroot.log"; fail "dpkg -i in a chroot"; }
umount -R "$root/dev" "$root/proc"
[[ -L $root/etc/systemd/system/sockets.target.wants/$service.socket ]] || fail "installed in a chroot, the socket is not enabled"

systemd-nspawn --quiet --boot --register=no --keep-unit --private-network --system-call-filter=bpf \
    --machine=kolvane-boot-$$ -D "$root" >"$stage/console.log" 2>&1 &
nspawn_pid=$!

# The container's PID 1: a child (or grandchild) of systemd-nspawn whose innermost pid is 1.
for ((i = 0; i < 200 * scale; i++)); do
    children=$(pgrep -d, -P "$nspawn_pid" || true)
    for pid in ${children//,/ } $([[ -n $children ]] && pgrep -P "$children" || true); do
        ns=$(awk '/^NSpid:/ { print $NF }' "/proc/$pid/status" 2>/dev/null || true)
        [[ $ns == 1 ]] && leader=$pid
    done
    [[ -n $leader ]] && break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.05
done
[[ -n $leader ]] || { cat "$stage/console.log"; skip "systemd-nspawn did not start a container here"; }

inside() { nsenter -t "$leader" -m -u -i -n -p -C -r -w -- "$@"; }
state=
for ((i = 0; i < 600 * scale; i++)); do
    state=$(inside systemctl is-system-running 2>/dev/null || true)
    [[ $state == running || $state == degraded ]] && break
    sleep 0.1
done
[[ $state == running || $state == degraded ]] || {
    cat "$stage/console.log"
    skip "systemd did not come up in the container (state: ${state:-none})"
}
echo "systemd is $state in the container"
inside systemctl --failed --no-legend --plain | sed 's/^/  failed unit: /'

# The image's first boot: the socket listens, the daemon does not run.
packages=$(for deb in "$debs"/*.deb; do dpkg-deb -f "$deb" Package; done)
[[ $(inside systemctl is-active "$service.socket") == active ]] || fail "the socket enabled in the chroot is not listening after boot"
[[ $(inside systemctl is-active "$service.service") == inactive ]] || fail "the service started at boot"
# shellcheck disable=SC2086
inside dpkg --purge $packages >"$stage/purge.log" 2>&1 || { cat "$stage/purge.log"; fail "purge"; }

# --- Installed on the running system, afresh.
inside sh -c "dpkg -i /var/tmp/kolvane-debs/*.deb" >"$stage/install.log" 2>&1 || { cat "$stage/install.log"; fail "dpkg -i"; }
[[ $(inside systemctl is-enabled "$service.socket") == enabled ]] || fail "socket not enabled"
[[ $(inside systemctl is-active "$service.socket") == active ]] || fail "socket not listening"
[[ $(inside stat -c %A "/run/$service") == srw-rw-rw- ]] || fail "socket mode $(inside stat -c %A "/run/$service")"
[[ $(inside systemctl is-active "$service.service") == inactive ]] || fail "service started by the installation"
[[ $(inside stat -c '%U:%G %a' /Applications) == "root:root 755" ]] || fail "/Applications: $(inside stat -c '%U:%G %a' /Applications)"

# --- An ordinary user starts it with its first connection.
inside useradd --create-home --user-group alice
as_alice() { inside runuser -u alice -- "$@"; }
[[ $(as_alice kolvanectl version) == "helper protocol version 1" ]] || fail "kolvanectl version as alice"
[[ $(inside systemctl is-active "$service.service") == active ]] || fail "the connection did not start the service"

# --- A reinstall while the service runs stops it once, quietly (the socket keeps listening).
inside sh -c "dpkg -i /var/tmp/kolvane-debs/kolvane-helper_*.deb" >"$stage/reinstall.log" 2>&1 ||
    { cat "$stage/reinstall.log"; fail "reinstall"; }
if grep -i "warning" "$stage/reinstall.log"; then fail "the reinstall warns"; fi
[[ $(inside systemctl is-active "$service.service" || true) == inactive ]] || fail "the reinstall left the old service running"
[[ $(inside systemctl is-active "$service.socket") == active ]] || fail "the reinstall left the socket stopped"
[[ $(as_alice kolvanectl version) == "helper protocol version 1" ]] || fail "kolvanectl version after the reinstall"

# --- The road of one request: a downloaded bundle moved into /Applications, given to alice, touched.
as_alice sh -c 'mkdir -p ~/Downloads/New.app/Contents && echo hello >~/Downloads/New.app/Contents/Info.plist'
inside chown root: /home/alice/Downloads/New.app/Contents/Info.plist
out=$(as_alice kolvanectl run move /home/alice/Downloads/New.app /Applications/New.app \
    chown /Applications/New.app touch /Applications/New.app 2>&1) || fail "road of one request: $out"
[[ $out == success ]] || fail "road of one request answered: $out"
[[ $(inside stat -c %U /Applications/New.app/Contents/Info.plist) == alice ]] || fail "chown did not reach the bundle's files"
inside test ! -e /home/alice/Downloads/New.app || fail "the source is still there"

# --- A home outside /home is the daemon's to change too: a bundle moves out of it.
inside mkdir -p /srv/homes
inside useradd --create-home --home-dir /srv/homes/erin --user-group erin
inside runuser -u erin -- sh -c 'mkdir -p ~/E.app/Contents && echo hello >~/E.app/Contents/Info.plist'
out=$(inside runuser -u erin -- kolvanectl run move /srv/homes/erin/E.app /Applications/E.app 2>&1) ||
    fail "move out of /srv/homes/erin: $out"
[[ $out == success ]] || fail "move out of /srv/homes/erin answered: $out"
inside test ! -e /srv/homes/erin/E.app || fail "the source in /srv/homes/erin is still there"

# --- The running service as the unit says: capabilities, no new privileges, seccomp.
pid=$(inside systemctl show -p MainPID --value "$service.service")
[[ $pid != 0 ]] || fail "no main pid"
unit=$(inside systemctl cat "$service.service")
declare -A bit=([CAP_CHOWN]=0 [CAP_DAC_OVERRIDE]=1 [CAP_FOWNER]=3 [CAP_FSETID]=4 [CAP_SETGID]=6 [CAP_SETUID]=7
    [CAP_SETPCAP]=8 [CAP_SYS_PTRACE]=19)
mask=0
for cap in $(sed -n 's/^CapabilityBoundingSet=//p' <<<"$unit"); do
    [[ -n ${bit[$cap]:-} ]] || fail "the unit names $cap, unknown to this test"
    mask=$((mask | (1 << ${bit[$cap]})))
done
status=$(inside cat "/proc/$pid/status")
for field in CapEff CapPrm CapBnd; do
    value=$((16#$(awk -v f="$field:" '$1 == f { print $2 }' <<<"$status")))
    ((value == mask)) || fail "$field $(printf %x "$value"), the unit says $(printf %x "$mask")"
done
grep -q '^NoNewPrivs:[[:space:]]*1$' <<<"$status" || fail "NoNewPrivs is not set"
grep -q '^Seccomp:[[:space:]]*2$' <<<"$status" || fail "no seccomp filter"
read -r soft hard < <(inside awk '/^Max open files/ { print $4, $5 }' "/proc/$pid/limits")
[[ $soft == "$hard" ]] || fail "descriptor limit $soft of $hard: not raised at start"

# --- Its fronts, one per user served: that user's ids, no capability left in any set, no new
# privileges, and a filter of their own on top of the unit's.
[[ $(as_alice kolvanectl version) == "helper protocol version 1" ]] || fail "kolvanectl version before the fronts"
fronts=$(inside sh -c "grep -l '^PPid:[[:space:]]*$pid\$' /proc/[0-9]*/status 2>/dev/null || true" |
    sed 's|^/proc/\([0-9]*\)/status$|\1|')
[[ -n $fronts ]] || fail "no front runs under the daemon ($pid)"
alice=$(inside id -u alice)
for front in $fronts; do
    status=$(inside cat "/proc/$front/status")
    uid=$(awk '$1 == "Uid:" { print $2 }' <<<"$status")
    gid=$(awk '$1 == "Gid:" { print $2 }' <<<"$status")
    [[ $uid != 0 && $gid != 0 ]] || fail "front $front runs as uid $uid, gid $gid"
    grep -Eq "^Uid:\s+$uid\s+$uid\s+$uid\s+$uid\$" <<<"$status" || fail "front $front: not all its uids are $uid"
    grep -Eq "^Gid:\s+$gid\s+$gid\s+$gid\s+$gid\$" <<<"$status" || fail "front $front: not all its gids are $gid"
    grep -Eq '^Groups:\s*$' <<<"$status" || fail "front $front keeps supplementary groups"
    for field in CapInh CapPrm CapEff CapBnd CapAmb; do
        grep -Eq "^$field:\s+0+\$" <<<"$status" || fail "front $front keeps capabilities in $field"
    done
    grep -Eq '^NoNewPrivs:\s+1$' <<<"$status" || fail "front $front: NoNewPrivs is not set"
    grep -Eq '^Seccomp:\s+2$' <<<"$status" || fail "front $front: no seccomp filter"
    filters=$(awk '$1 == "Seccomp_filters:" { print $2 }' <<<"$status")
    [[ -z $filters ]] || ((filters >= 2)) || fail "front $front: only the unit's seccomp filter"
    if [[ $uid == "$alice" ]]; then alices_front=$front; fi
done
[[ -n ${alices_front:-} ]] || fail "alice's connection was not served by a front of hers"

# --- A crash loop never takes the socket away: the service is killed ten times in a row (five
# starts in 10 s would hit systemd's default start limit), each time started again by the
# next connection.
for ((i = 0; i < 10; i++)); do
    [[ $(as_alice kolvanectl version) == "helper protocol version 1" ]] || fail "kolvanectl version after $i crashes"
    inside systemctl kill --signal=SIGKILL "$service.service"
    for ((j = 0; j < 100 * scale; j++)); do
        state=$(inside systemctl is-active "$service.service" || true)
        [[ $state == failed || $state == inactive ]] && break
        sleep 0.02
    done
done
[[ $(inside systemctl is-active "$service.socket") == active ]] || fail "the crash loop stopped the socket"
inside test -S "/run/$service" || fail "the crash loop removed /run/$service"
[[ $(as_alice kolvanectl version) == "helper protocol version 1" ]] || fail "kolvanectl version after the crash loop"

# --- Idle exit, time compressed (x20) for the daemon only, then the next connection.
inside mkdir -p "/run/systemd/system/$service.service.d"
faketime=$(inside sh -c 'ls /usr/lib/*/faketime/libfaketimeMT.so.1 2>/dev/null | head -1' || true)
if [[ -n $faketime ]]; then
    printf '[Service]\nEnvironment=LD_PRELOAD=%s "FAKETIME=+0 x20" FAKETIME_NO_CACHE=1\n' "$faketime" |
        inside tee "/run/systemd/system/$service.service.d/time.conf" >/dev/null
    inside systemctl daemon-reload
    inside systemctl stop "$service.service" 2>/dev/null
    limit=$((60 * scale))
else
    echo "libfaketime missing: the idle exit takes 2-2.5 minutes"
    limit=$((200 * scale))
fi
[[ $(as_alice kolvanectl version) == "helper protocol version 1" ]] || fail "kolvanectl version after the restart"
as_alice kolvanectl run touch /Applications/New.app >/dev/null || fail "touch"
started=$(inside systemctl show -p ExecMainStartTimestampMonotonic --value "$service.service")
for ((i = 0; i < limit * 10; i++)); do
    [[ $(inside systemctl is-active "$service.service" || true) == inactive ]] && break
    sleep 0.1
done
[[ $(inside systemctl is-active "$service.service" || true) == inactive ]] || fail "no idle exit"
[[ $(inside systemctl show -p ExecMainStatus --value "$service.service") == 0 ]] || fail "idle exit status"
[[ $(inside systemctl show -p Result --value "$service.service") == success ]] || fail "idle exit result"
[[ $(as_alice kolvanectl version) == "helper protocol version 1" ]] || fail "kolvanectl version after the idle exit"
[[ $(inside systemctl is-active "$service.service") == active ]] || fail "the next connection did not start it"
[[ $(inside systemctl show -p ExecMainStartTimestampMonotonic --value "$service.service") != "$started" ]] ||
    fail "the same daemon is still running"

# --- A user who keeps her own front stopped holds back nobody else: three stops of the service
# and one idle exit, each while mallory stops her front in a loop from a busy shell that shares
# its one processor, the front made SCHED_IDLE, all of it allowed to her. Each time the front
# ends with the daemon, the unit does not wait on it, and bob is answered within 10 s of the old
# daemon's end (the unit's stop timeout, 5 minutes, was what a stopped front used to cost him).
inside useradd --create-home --user-group mallory
inside useradd --create-home --user-group bob
mallory=$(inside id -u mallory)
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
within() { local seconds=$1; shift; timeout "$seconds" nsenter -t "$leader" -m -u -i -n -p -C -r -w -- "$@"; }
bound=$((10 * scale))
# hold_front_stopped: starts mallory's stop loop on her front under the running daemon; sets
# $core, $front and $holder.
hold_front_stopped() {
    [[ $(inside runuser -u mallory -- kolvanectl version) == "helper protocol version 1" ]] || fail "kolvanectl version as mallory"
    core=$(inside systemctl show -p MainPID --value "$service.service")
    front=$(inside sh -c "grep -l '^PPid:[[:space:]]*$core\$' /proc/[0-9]*/status 2>/dev/null |
        xargs grep -l '^Uid:[[:space:]]*$mallory[[:space:]]' 2>/dev/null" | sed -n 's|^/proc/\([0-9]*\)/status$|\1|p' | head -1)
    [[ -n $front ]] || fail "mallory has no front under the daemon ($core)"
    inside runuser -u mallory -- sh -c "taskset -p 1 \$\$ >/dev/null; taskset -a -p 1 $front >/dev/null
        chrt -a -i -p 0 $front; while kill -STOP $front 2>/dev/null; do :; done" &
    holder=$!
    for ((i = 0; i < 100 * scale; i++)); do
        [[ $(inside awk '$1 == "State:" { print $2 }' "/proc/$front/status" 2>/dev/null) == T ]] && return
        sleep 0.02
    done
    fail "mallory's front $front is not stopped"
}
# served_after WHAT START: bob's answer, how long after START it came, and that the front is gone.
served_after() {
    local out
    out=$(within "$bound" runuser -u bob -- kolvanectl version 2>&1) ||
        fail "$1: bob was not answered within $bound s of the old daemon's end (${out:-no answer})"
    [[ $out == "helper protocol version 1" ]] || fail "$1: bob was answered $out"
    echo "$1: bob answered $(since "$2") s after the old daemon's end"
    if inside test -e "/proc/$front"; then
        inside kill -KILL "$front"
        fail "$1: mallory's stopped front outlived its daemon"
    fi
    wait "$holder" || true
}
for try in 1 2 3; do
    hold_front_stopped
    started=$(now)
    within "$bound" systemctl stop "$service.service" || fail "stop $try: the stop waited on mallory's stopped front"
    echo "stop $try: the service stopped in $(since "$started") s"
    [[ $(inside systemctl show -p Result --value "$service.service") == success ]] ||
        fail "stop $try: result $(inside systemctl show -p Result --value "$service.service")"
    served_after "stop $try" "$started"
done
hold_front_stopped
for ((i = 0; i < limit * 50; i++)); do
    inside test -e "/proc/$core" || break
    sleep 0.02
done
ended=$(now)
inside test ! -e "/proc/$core" || fail "no idle exit while mallory's front was stopped"
for ((i = 0; i < bound * 50; i++)); do
    [[ $(inside systemctl is-active "$service.service" || true) == inactive ]] && break
    sleep 0.02
done
echo "idle exit: the unit was inactive $(since "$ended") s after the daemon ended"
[[ $(inside systemctl show -p Result --value "$service.service") == success ]] ||
    fail "idle exit with a stopped front: result $(inside systemctl show -p Result --value "$service.service")"
served_after "idle exit" "$ended"

# --- The administrator's choice survives an upgrade to a rebuilt package.
inside systemctl disable --now "$service.socket" 2>/dev/null
deb=$(ls "$root"/var/tmp/kolvane-debs/kolvane-helper_*.deb)
inside dpkg-deb -R "/var/tmp/kolvane-debs/${deb##*/}" /tmp/rebuilt
version=$(inside dpkg-deb -f "/var/tmp/kolvane-debs/${deb##*/}" Version)
inside sed -i "s/^Version: .*/Version: $version.1/" /tmp/rebuilt/DEBIAN/control
inside dpkg-deb --root-owner-group -b /tmp/rebuilt /tmp/rebuilt.deb >/dev/null
inside dpkg -i /tmp/rebuilt.deb >"$stage/upgrade.log" 2>&1 || { cat "$stage/upgrade.log"; fail "upgrade"; }
[[ $(inside dpkg-query -W -f '${Version}' kolvane-helper) == "$version.1" ]] || fail "not upgraded"
[[ $(inside systemctl is-enabled "$service.socket" || true) == disabled ]] || fail "the upgrade enabled the socket again"
[[ $(inside systemctl is-active "$service.socket" || true) == inactive ]] || fail "the upgrade started the disabled socket"
inside systemctl enable --now "$service.socket" 2>/dev/null
[[ $(as_alice kolvanectl version) == "helper protocol version 1" ]] || fail "kolvanectl version after the upgrade"

# --- Purge: everything of the package goes, the user's bundles stay.
# shellcheck disable=SC2086
inside dpkg --purge $packages >"$stage/purge.log" 2>&1 || { cat "$stage/purge.log"; fail "purge"; }
for gone in "/usr/libexec/$service" /usr/bin/kolvanectl "/lib/systemd/system/$service.socket" \
    /usr/lib/tmpfiles.d/kolvane-helper.conf "/etc/systemd/system/sockets.target.wants/$service.socket" \
    "/run/$service" /usr/share/doc/kolvane-helper; do
    inside test ! -e "$gone" || fail "$gone is left after purge"
done
inside sh -c "! ls /var/lib/systemd/deb-systemd-helper-enabled/ 2>/dev/null | grep -q $service" ||
    fail "deb-systemd-helper state left after purge"
[[ $(inside systemctl is-active "$service.service" || true) == inactive ]] || fail "the service still runs"
[[ $(inside cat /Applications/New.app/Contents/Info.plist) == hello ]] || fail "purge touched the user's bundle"
echo "systemd boot: ok"
