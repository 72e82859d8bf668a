#!/usr/bin/env bash
# Runs a test of the build tree in the sandbox with the build tree reached through a place
# where a fresh clone may lie: a folder below /tmp that only root may search (mode 0700, as
# mktemp -d makes it). The daemon's private /tmp hides everything below /tmp from it, and the
# test users cannot pass the 0700 folder, so this passes only if the test runs its programs
# from copies of its own, not from the build tree.
#
#   tests/sandbox/elsewhere.sh SANDBOX BUILD_DIR TEST [ARG...]    (TEST relative to BUILD_DIR)
#
# The /tmp seen here is a tmpfs of a private mount namespace: nothing is created on the host.
# Needs root and util-linux (unshare, mount).
set -euo pipefail

if (($# < 3)); then
    echo "usage: elsewhere.sh SANDBOX BUILD_DIR TEST [ARG...]" >&2
    exit 2
fi
if [[ ${_KOLVANE_ELSEWHERE_STAGE:-} != inner ]]; then
    export _KOLVANE_ELSEWHERE_STAGE=inner
    exec unshare --mount --propagation private -- "$(readlink -f -- "${BASH_SOURCE[0]}")" "$@"
fi
unset _KOLVANE_ELSEWHERE_STAGE
sandbox=$1 build=$2 test=$3
shift 3

# /tmp is covered by a tmpfs that shows what the host's /tmp holds (bind mounts, held at /run,
# a tmpfs of this namespace that the sandbox covers again), so every path of the source and
# build trees stays as it is, plus the new 0700 folder.
mount -t tmpfs -o mode=0755 kolvane-elsewhere-stage /run
mkdir /run/tmp
mount --rbind /tmp /run/tmp
mount -t tmpfs -o mode=1777 kolvane-elsewhere-tmp /tmp
# Other programs create and remove entries of /tmp all the time: one that vanished on the way
# is left out, any other failure ends the test.
shown() { [[ ! -e $1 && ! -L $1 ]] || { echo "elsewhere.sh: cannot show $1 in the new /tmp" >&2; exit 1; }; }
shopt -s dotglob nullglob
for entry in /run/tmp/*; do
    name=${entry##*/}
    if [[ -L $entry ]]; then
        cp -P -- "$entry" "/tmp/$name" 2>/dev/null || shown "$entry"
    elif [[ -d $entry ]]; then
        mkdir -- "/tmp/$name"
        mount --rbind -- "$entry" "/tmp/$name" 2>/dev/null || shown "$entry"
    elif [[ -f $entry ]]; then
        : >"/tmp/$name"
        mount --bind -- "$entry" "/tmp/$name" 2>/dev/null || shown "$entry"
    fi
done
shopt -u dotglob nullglob
clone=$(mktemp -d /tmp/clone.XXXXXX)
mkdir "$clone/build"
mount --bind -- "$build" "$clone/build"
[[ $(stat -c %a "$clone") == 700 ]] || { echo "elsewhere.sh: $clone is not mode 0700" >&2; exit 1; }
cd "$clone/build"
exec "$sandbox" "$clone/build/$test" "$@"
