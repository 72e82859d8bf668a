#!/usr/bin/env bash
# Runs a command as root in a throw-away copy of this machine's file-system tree, so that the
# real daemon can be exercised against /Applications, /run, /home and test users without
# touching the host.
#
#   tests/sandbox/sandbox.sh CMD [ARG...]
#
# The command runs as root in a private mount namespace and a private PID namespace, chrooted
# into a new root on a tmpfs. Its exit status is the script's exit status. When it ends, every
# process it left behind is killed and every mount vanishes with the namespaces; nothing is
# created on the host. The working directory is kept when it exists inside (it does for
# everything under the host's top-level directories, e.g. the build tree and /tmp).
#
# Inside the new root:
#   - every top-level directory of the host is bind-mounted (recursively) as it is, every
#     top-level symbolic link is copied (so /bin -> usr/bin etc. work), except:
#   - /Applications   tmpfs, root:root 0755, empty
#   - /run            tmpfs, root:root 0755, empty (the daemon's socket goes here)
#   - /home           tmpfs holding /home/alice (alice 0755) and /home/bob (bob 0755)
#   - /var            tmpfs replicating the host's /var one level deep (bind mounts, links),
#                     plus /var/folders (root 0755) with
#                       /var/folders/xy (root 0755), /var/folders/xy/T  alice 0700, own tmpfs
#                       /var/folders/zz (root 0755), /var/folders/zz/T  bob 0700, own tmpfs
#   - /proc           a fresh proc for the PID namespace
#   - /etc/passwd, /etc/group  private copies of the host's files with these records added:
#                       alice  uid 61001 gid 61001  home /home/alice
#                       bob    uid 61002 gid 61002  home /home/bob
#                     uid 61009 has no user record.
#   So /Applications, the homes and each temporary folder are four different file systems:
#   every move between them crosses file systems.
#   - the environment variable KOLVANE_SANDBOX=1 is set.
#
# Needs root, util-linux (unshare, mount) and coreutils. See as-user.sh for running a command
# as one of the test users.
set -euo pipefail

if [[ $EUID -ne 0 ]]; then
    echo "sandbox.sh: must run as root (it builds a private mount namespace)" >&2
    exit 1
fi
if (($# == 0)); then
    echo "usage: sandbox.sh CMD [ARG...]" >&2
    exit 2
fi

self=$(readlink -f -- "${BASH_SOURCE[0]}")

if [[ ${_KOLVANE_SANDBOX_STAGE:-} != inner ]]; then
    # --kill-child: if we are killed (e.g. by a test timeout), the namespace's first process
    # dies too, and with it every process of the PID namespace.
    export _KOLVANE_SANDBOX_STAGE=inner
    exec unshare --mount --propagation private --pid --fork --kill-child -- "$self" "$@"
fi
unset _KOLVANE_SANDBOX_STAGE

# From here on we are PID 1 of a fresh PID namespace with a private mount namespace: nothing
# mounted below propagates to the host.
#
# The staging area is a tmpfs over the host's /run as seen from this namespace only; the new
# root gets its own /run later, so hiding the host's /run costs nothing.
mount -t tmpfs -o mode=0755 kolvane-stage /run
stage=/run/stage
root=/run/root
mkdir -p "$stage" "$root"
mount -t tmpfs -o mode=0755 kolvane-root "$root"

# Replicates the entries of host directory $1 into new directory $2: directories are
# recursively bind-mounted, symbolic links copied, regular files bind-mounted.
replicate() {
    local from=$1 to=$2 skip=$3 entry name
    shopt -s dotglob nullglob
    for entry in "$from"/*; do
        name=${entry##*/}
        [[ " $skip " == *" $name "* ]] && continue
        if [[ -L $entry ]]; then
            cp -P -- "$entry" "$to/$name"
        elif [[ -d $entry ]]; then
            mkdir -p -- "$to/$name"
            mount --rbind -- "$entry" "$to/$name"
        elif [[ -f $entry ]]; then
            : >"$to/$name"
            mount --bind -- "$entry" "$to/$name"
        fi
    done
    shopt -u dotglob nullglob
}

replicate / "$root" "proc run home var Applications"
chmod 0755 "$root"

mkdir -p "$root/proc" "$root/run" "$root/home" "$root/var" "$root/Applications"
mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
mount -t tmpfs -o mode=0755 kolvane-run "$root/run"
mount -t tmpfs -o mode=0755 kolvane-applications "$root/Applications"
mount -t tmpfs -o mode=0755 kolvane-home "$root/home"
mount -t tmpfs -o mode=0755 kolvane-var "$root/var"
replicate /var "$root/var" "folders"

# Test users. The private copies live in the staging tmpfs and are bind-mounted over the
# bind-mounted /etc of the new root, so the host's files are never written.
cp /etc/passwd "$stage/passwd"
cp /etc/group "$stage/group"
cat >>"$stage/passwd" <<'EOF'
alice:x:61001:61001:Alice Test:/home/alice:/bin/sh
bob:x:61002:61002:Bob Test:/home/bob:/bin/sh
EOF
cat >>"$stage/group" <<'EOF'
alice:x:61001:
bob:x:61002:
EOF
chmod 0644 "$stage/passwd" "$stage/group"
mount --bind "$stage/passwd" "$root/etc/passwd"
mount --bind "$stage/group" "$root/etc/group"

install -d -o 61001 -g 61001 -m 0755 "$root/home/alice"
install -d -o 61002 -g 61002 -m 0755 "$root/home/bob"

install -d -o 0 -g 0 -m 0755 "$root/var/folders" "$root/var/folders/xy" "$root/var/folders/zz"
install -d -m 0700 "$root/var/folders/xy/T" "$root/var/folders/zz/T"
mount -t tmpfs -o mode=0700,uid=61001,gid=61001 kolvane-tmp-alice "$root/var/folders/xy/T"
mount -t tmpfs -o mode=0700,uid=61002,gid=61002 kolvane-tmp-bob "$root/var/folders/zz/T"

# Not exec: this shell stays PID 1 so that orphans are reaped, and when it exits the kernel
# kills whatever the command left running.
status=0
KOLVANE_SANDBOX=1 chroot "$root" /bin/bash -c 'cd -- "$0" 2>/dev/null || cd /; exec "$@"' \
    "$PWD" "$@" || status=$?
exit "$status"
