#!/usr/bin/env bash
# The manual pages read the same in every locale: formatted for ASCII (what man does in a C or
# POSIX locale) and for UTF-8, groff warns of nothing, and every reply message of the pages'
# lists is there: as its text in UTF-8, as its code points (<U+4F4D>...) in ASCII.
#   man_locale_test.sh PAGE...
# Exit 77: groff is not installed.
set -uo pipefail
# The script's own text tools (sed, tr, bash's matching) read UTF-8 whatever the runner's locale;
# groff gets each locale it is tried in.
export LC_ALL=C.UTF-8
command -v groff >/dev/null || { echo "SKIP: groff is not installed"; exit 77; }
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
for page in "$@"; do
    name=$(basename "$page")
    # The messages as the page writes them: runs of \[uXXXX] escapes (with \: between them and
    # the ASCII the message holds, " .app"), of two characters or more; not the .fchar lines
    # that give each character's fallback.
    mapfile -t messages < <(grep -v '^\.fchar' "$page" |
        grep -o '\\\[u[0-9A-F]\{4\}\]\(\(\\:\)\?\\\[u[0-9A-F]\{4\}\]\| \.app\)\+' | sort -u)
    ((${#messages[@]} > 0)) || { echo "ok: $name holds no such message"; continue; }
    for device in ascii utf8; do
        for locale in C POSIX C.UTF-8; do
            out=$(LC_ALL=$locale groff -man -ww -T"$device" "$page" 2>"${TMPDIR:-/tmp}/man-locale-$$.err")
            warnings=$(cat "${TMPDIR:-/tmp}/man-locale-$$.err")
            rm -f "${TMPDIR:-/tmp}/man-locale-$$.err"
            [[ -z $warnings ]] || fail "$name -T$device under LC_ALL=$locale: $warnings"
            # Bold is overstruck in the output: take the characters as they show.
            shown=$(printf '%s' "$out" | sed 's/.\x08//g' | tr -d '\n ')
            for message in "${messages[@]}"; do
                plain=${message//\\:/}
                if [[ $device == ascii ]]; then
                    want=$(sed 's/\\\[u\([0-9A-F]\{4\}\)\]/<U+\1>/g' <<<"$plain")
                else
                    want=$(LC_ALL=C.UTF-8 printf "$(sed 's/\\\[u\([0-9A-F]\{4\}\)\]/\\u\1/g' <<<"$plain")")
                fi
                want=${want// /}
                [[ $shown == *"$want"* ]] || fail "$name -T$device under LC_ALL=$locale: no '$want'"
            done
        done
    done
    ((failures == 0)) && echo "ok: $name keeps its ${#messages[@]} messages in every locale"
done
exit $((failures != 0))
