#!/bin/sh
# tamper.sh IN OUT: copies the signed probe IN to OUT with its marker text changed, so the
# signature no longer matches the code. Fails if the marker is not there.
set -eu
LC_ALL=C sed 's/KOLVANE-PROBE-ORIGINAL/KOLVANE-PROBE-TAMPERED/' "$1" >"$2.tmp"
if cmp -s "$1" "$2.tmp"; then
    rm -f "$2.tmp"
    echo "tamper.sh: marker not found in $1" >&2
    exit 1
fi
chmod 0755 "$2.tmp"
mv "$2.tmp" "$2"
