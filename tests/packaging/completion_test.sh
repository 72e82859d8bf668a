#!/usr/bin/env bash
# kolvanectl's bash completion in an interactive bash (in tmux), as a user meets it: paths as
# the shell's own file completion writes them (`~`, `$HOME`, quotes, spaces), the command with
# an operation typed without it, the operation names where an operation may begin.
#   completion_test.sh COMPLETION_FILE
# Exit 77: tmux is not installed.
set -uo pipefail
completion=$(realpath "$1")
command -v tmux >/dev/null || { echo "SKIP: tmux is not installed"; exit 77; }
scale=${KOLVANE_TEST_TIME_SCALE:-1}
[[ $scale =~ ^[1-9][0-9]*$ ]] || scale=1

home=$(mktemp -d /tmp/kolvane-completion.XXXXXX)
socket=$home/tmux  # the server's socket goes with the folder
cleanup() {
    tmux -S "$socket" kill-server 2>/dev/null
    rm -rf "$home"
}
trap cleanup EXIT
mkdir -p "$home/Downloads/New.app" "$home/Downloads/My App.app" "$home/Applications"
: >"$home/inputrc"  # readline as it comes, whatever the machine's /etc/inputrc says
cat >"$home/bashrc" <<EOF
PS1='\$ '
source '$completion'
EOF

tmux -S "$socket" -f /dev/null new-session -d -x 200 -y 30 \
    env -i HOME="$home" PATH=/usr/bin:/bin TERM=xterm INPUTRC="$home/inputrc" HISTFILE=/dev/null LANG=C.UTF-8 \
    bash --noprofile --rcfile "$home/bashrc" -i
pane() { tmux -S "$socket" capture-pane -p -J | sed 's/[[:space:]]*$//' | grep -v '^$'; }
# Waits until the last line of the pane is `want` (true), or about 10 s pass.
settles() {
    local want=$1 tries
    for ((tries = 0; tries < 100 * scale; tries++)); do
        [[ $(pane | tail -n 1) == "$want" ]] && return 0
        sleep 0.1
    done
    return 1
}
settles '$' || { echo "FAIL: the interactive bash did not start: $(pane)" >&2; exit 1; }

failures=0
# Clears the line and the screen for the next case.
fresh() {
    tmux -S "$socket" send-keys C-c
    settles '$' && tmux -S "$socket" send-keys -l -- 'clear' && tmux -S "$socket" send-keys Enter
    settles '$' || true
}
# expect TYPED KEYS SHOWN: types TYPED, then the keys (tmux names: Tab), and wants the pane's
# last line to be SHOWN: the prompt and the line as completed. With KEYS "Tab Tab" SHOWN is
# what the double Tab lists, on the line above the prompt drawn again.
expect() {
    local typed=$1 keys=$2 want=$3 tries shown=""
    tmux -S "$socket" send-keys -l -- "$typed"
    tmux -S "$socket" send-keys $keys
    for ((tries = 0; tries < 100 * scale; tries++)); do
        if [[ $keys == "Tab Tab" ]]; then shown=$(pane | tail -n 2 | head -n 1); else shown=$(pane | tail -n 1); fi
        [[ $shown == "$want" ]] && break
        sleep 0.1
    done
    if [[ $shown != "$want" ]]; then
        echo "FAIL: typed '$typed' + $keys: shown '$shown', expected '$want'" >&2
        failures=$((failures + 1))
    fi
    fresh
}
# The path that bash's own file completion makes of TYPED (for a command without a
# completion of its own), which kolvanectl's must make too.
shells() {
    local typed=$1 line
    tmux -S "$socket" send-keys -l -- "true $typed"
    tmux -S "$socket" send-keys Tab
    sleep $((scale))
    line=$(pane | tail -n 1)
    fresh
    printf '%s' "${line#\$ true }"
}

# Paths: the shell's own file completion, as it completes them for any command.
expect 'kolvanectl run move ~/Dow' Tab '$ kolvanectl run move ~/Downloads/'
expect 'kolvanectl run move $HOME/Dow' Tab '$ kolvanectl run move $HOME/Downloads/'
expect 'kolvanectl run move ~/Downloads/My' Tab '$ kolvanectl run move ~/Downloads/My\ App.app/'
for typed in '"$HOME/Downloads/My' "'$home/Downloads/My" "$home/Downloads/My\\ A"; do
    own=$(shells "$typed")
    [[ -n $own && $own != "$typed" ]] || { echo "FAIL: bash itself did not complete '$typed': '$own'" >&2; failures=$((failures + 1)); }
    expect "kolvanectl run move $typed" Tab "\$ kolvanectl run move $own"
done
expect 'kolvanectl run move ~/Downloads/New.app ~/Ap' Tab '$ kolvanectl run move ~/Downloads/New.app ~/Applications/'
# The command, and an operation typed without it.
expect 'kolvanectl mo' Tab '$ kolvanectl run move'
expect 'kolvanectl ve' Tab '$ kolvanectl version'
expect 'kolvanectl ' 'Tab Tab' 'run      version'
# Operation names after a whole operation; after a move's two paths a name or another source.
expect 'kolvanectl run touch ~/Downloads/New.app ' 'Tab Tab' 'chown  move   touch'
expect 'kolvanectl run move ~/Downloads/New.app ~/Applications ch' Tab \
    '$ kolvanectl run move ~/Downloads/New.app ~/Applications chown'
expect 'kolvanectl run move ~/Downloads/New.app ~/Downloads/My' Tab \
    '$ kolvanectl run move ~/Downloads/New.app ~/Downloads/My\ App.app/'
expect 'kolvanectl run --dry-run --user=root touch ~/Downloads/New.app t' Tab \
    '$ kolvanectl run --dry-run --user=root touch ~/Downloads/New.app touch'
expect 'kolvanectl --so' Tab '$ kolvanectl --socket='

((failures == 0)) && echo "ok: completion"
exit $((failures != 0))
