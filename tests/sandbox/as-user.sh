#!/usr/bin/env bash
# Runs a command as another user, with no capabilities left.
#
#   tests/sandbox/as-user.sh USER CMD [ARG...]
#
# USER is a user name with a record (alice, bob inside the sandbox) or a numeric uid; a
# numeric uid without a record (61009 in the sandbox) runs with gid = uid and no
# supplementary groups. HOME, USER and LOGNAME are set from the record when there is one.
# Must run as root.
#
# setpriv still holds root's capabilities when it executes its command, so it would start a
# program the user cannot reach (in a build tree below /root, say). It executes env instead,
# which finds and starts CMD with the user's own rights, as the user's shell would.
set -euo pipefail

if (($# < 2)); then
    echo "usage: as-user.sh USER CMD [ARG...]" >&2
    exit 2
fi
who=$1
shift

if record=$(getent passwd "$who"); then
    IFS=: read -r name _ uid gid _ home _ <<<"$record"
    exec env HOME="$home" USER="$name" LOGNAME="$name" \
        setpriv --reuid="$uid" --regid="$gid" --init-groups --inh-caps=-all -- /usr/bin/env -- "$@"
fi
if [[ $who =~ ^[0-9]+$ ]]; then
    exec env -u HOME -u USER -u LOGNAME \
        setpriv --reuid="$who" --regid="$who" --clear-groups --inh-caps=-all -- /usr/bin/env -- "$@"
fi
echo "as-user.sh: no such user: $who" >&2
exit 2
