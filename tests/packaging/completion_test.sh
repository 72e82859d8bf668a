#!/usr/bin/env bash
# kolvanectl's bash completion offers what the tool accepts: bundle paths without a trailing
# slash, other folders with one (to go on into them), the operation names between operations.
#   completion_test.sh COMPLETION_FILE
# Exit 77: bash-completion is not installed.
set -uo pipefail
completion=$1
library=/usr/share/bash-completion/bash_completion
[[ -r $library ]] || { echo "SKIP: bash-completion is not installed"; exit 77; }
tmp=$(mktemp -d /tmp/kolvane-completion.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/Applications/Lib.app" "$tmp/Applications/Library" "$tmp/Applications/Two Words.app"
cd "$tmp" || exit 1

# shellcheck disable=SC1090
source "$library"
# shellcheck disable=SC1090
source "$completion"
# compopt only works inside a real completion: here it notes the options, and what readline
# then does with the words is done below (-o filenames adds a slash to each folder).
compopt() {
    local IFS=' '  # callers may have set another
    [[ " $* " == *" -o filenames "* ]] && filenames=1
    return 0
}
offered() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    filenames=0
    _kolvanectl kolvanectl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local word
    for word in "${COMPREPLY[@]}"; do
        ((filenames)) && [[ -d $word ]] && word+=/
        printf '%s\n' "$word"
    done | sort | paste -sd' '
}
failures=0
expect() {
    local want=$1
    shift
    local got
    got=$(offered "$@")
    if [[ $got != "$want" ]]; then
        echo "FAIL: kolvanectl ${*:2}: offered '$got', expected '$want'" >&2
        failures=$((failures + 1))
    fi
}
expect 'Applications/Lib.app Applications/Library/' kolvanectl run touch Applications/L
expect 'Applications/Two\ Words.app' kolvanectl run chown Applications/Two
expect 'Applications/' kolvanectl run move Applications/Lib.app Appl
expect 'chown move touch' kolvanectl run touch Applications/Lib.app ''
expect 'run version' kolvanectl ''
((failures == 0)) && echo "ok: completion"
exit $((failures != 0))
