#!/usr/bin/env bash
# Tries the README's two commands the way a new user would, on a minimal Debian 12 machine:
# a root made with `mmdebstrap --variant=minbase bookworm` (no compiler, no git), entered as
# root through chroot inside `unshare --mount --propagation private` with its own /proc, /sys
# (and cgroup2), /dev, /dev/pts, /run and /tmp. The project is cloned into root's 0700 home
# and, on a fresh copy of the root, into a `mktemp -d` folder below /tmp (and, if asked, put
# there as a `git archive` export without .git); in each, ./scripts/demo.sh and then
# ./scripts/test.sh run and must pass, and the run must leave nothing in /tmp. Each command runs
# as a non-interactive runner runs it: a clean environment, standard input from /dev/null, no
# controlling terminal; once as CI systems set it (TERM=dumb, LANG=C.UTF-8) and once with TERM
# unset and LC_ALL=C.
#
# Not part of the test command: it downloads Debian packages (the fresh root, then whatever
# the two commands install). Needs root, mmdebstrap (`apt-get install mmdebstrap`) and git.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: scripts/fresh-debian-check.sh [OPTION...] DIR

Makes (once) a minimal Debian 12 root in DIR/base with this machine's apt sources, then for
each location copies it to DIR/run, clones the repository into it and runs the README's two
commands there as root, in a chroot with its own /proc, /sys, /dev, /dev/pts, /run and /tmp.
Prints each command's status and time; exits 0 when every command passed.

  --source REPO    the git repository to clone (default: the one this script is in)
  --rev REV        the revision to clone (default: HEAD of REPO)
  --where LIST     comma-separated locations: root (a clone in /root/kolvane; /root is
                   0700), tmp (the clone in a mktemp -d folder below /tmp), archive (a
                   `git archive` export in /root/kolvane, no .git); default root,tmp
  --commands LIST  comma-separated: demo, test; default demo,test (in this order)
  --env LIST       comma-separated environments to run each command in, each clean (env -i),
                   with HOME=/root, the standard PATH, standard input from /dev/null and no
                   controlling terminal: ci (TERM=dumb LANG=C.UTF-8, as CI systems set them),
                   bare (no TERM, LC_ALL=C); default ci,bare
  --keep-packages  reuse DIR/run as the last run left it (packages already installed) instead
                   of a fresh copy of DIR/base; the clone is still made anew
  --new-base       remake DIR/base even if it exists
  --jobs N         KOLVANE_JOBS for the commands (default: all processors)
  --base-only      make DIR/base (if needed) and stop
  --shell          instead of running the commands, open a shell in the prepared root
  -h, --help       this text

DIR/base stays as mmdebstrap made it (plus the apt sources); DIR/run holds the last run's root,
DIR/apt-archives the downloaded packages (shared by the runs, so each is fetched once) and
DIR/logs one log per command and location.
EOF
}

source_repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel 2>/dev/null || true)
rev=HEAD
where=root,tmp
commands=demo,test
envs=ci,bare
keep_packages=0
new_base=0
jobs=
shell=0
base_only=0
dir=
while (($#)); do
    case $1 in
        --source) source_repo=${2:?--source needs a repository}; shift 2 ;;
        --rev) rev=${2:?--rev needs a revision}; shift 2 ;;
        --where) where=${2:?--where needs a list}; shift 2 ;;
        --commands) commands=${2:?--commands needs a list}; shift 2 ;;
        --env) envs=${2:?--env needs a list}; shift 2 ;;
        --keep-packages) keep_packages=1; shift ;;
        --new-base) new_base=1; shift ;;
        --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
        --shell) shell=1; shift ;;
        --base-only) base_only=1; shift ;;
        -h | --help) usage; exit 0 ;;
        -*) echo "fresh-debian-check.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
        *) [[ -z $dir ]] || { echo "fresh-debian-check.sh: one DIR only (see --help)" >&2; exit 2; }
           dir=$1; shift ;;
    esac
done
die() { echo "fresh-debian-check.sh: $*" >&2; exit 1; }
[[ -n $dir ]] || { usage >&2; exit 2; }
[[ $EUID == 0 ]] || die "run as root (mmdebstrap, mount namespaces, chroot)"
[[ -n $source_repo ]] && git -C "$source_repo" rev-parse --git-dir >/dev/null 2>&1 ||
    die "no git repository to clone (give --source REPO)"
commit=$(git -C "$source_repo" rev-parse --verify "$rev^{commit}") || die "no revision $rev in $source_repo"
[[ -z $jobs || $jobs =~ ^[1-9][0-9]*$ ]] || die "--jobs wants a positive number, not \"$jobs\""
IFS=, read -r -a places <<<"$where"
IFS=, read -r -a cmds <<<"$commands"
IFS=, read -r -a environments <<<"$envs"
for p in "${places[@]}"; do [[ $p =~ ^(root|tmp|archive)$ ]] || die "unknown location \"$p\" (root, tmp, archive)"; done
for c in "${cmds[@]}"; do [[ $c == demo || $c == test ]] || die "unknown command \"$c\" (demo, test)"; done
for e in "${environments[@]}"; do [[ $e == ci || $e == bare ]] || die "unknown environment \"$e\" (ci, bare)"; done

mkdir -p "$dir"
dir=$(readlink -f -- "$dir")
base=$dir/base run=$dir/run archives=$dir/apt-archives logs=$dir/logs
mkdir -p "$archives/partial" "$logs"

# ---- The minimal root, made once.
if ((new_base)) || [[ ! -f $base/etc/debian_version ]]; then
    command -v mmdebstrap >/dev/null || die "mmdebstrap is missing (apt-get install mmdebstrap)"
    rm -rf -- "$base" "$base.new"
    sources=()
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [[ -s $f ]] && sources+=("$f")
    done
    ((${#sources[@]})) || die "this machine has no apt sources to copy"
    echo "== making a minimal Debian 12 root in $base (mmdebstrap --variant=minbase bookworm)"
    start=$SECONDS
    mmdebstrap --quiet --variant=minbase bookworm "$base.new" "${sources[@]}" >"$logs/mmdebstrap.log" 2>&1 ||
        { tail -20 "$logs/mmdebstrap.log" >&2; die "mmdebstrap failed (log: $logs/mmdebstrap.log)"; }
    mv -- "$base.new" "$base"
    echo "   $(chroot "$base" dpkg-query -W | wc -l) packages, $((SECONDS - start)) s"
fi

((!base_only)) || exit 0

# Runs "$@" (a shell command line) as root in a chroot of $run with its own /proc, /sys,
# /dev, /dev/pts, /run and /tmp, in a private mount namespace that ends with it.
in_root() {
    unshare --mount --propagation private -- /bin/bash -euo pipefail -c '
        r=$1 archives=$2
        shift 2
        mount --bind "$r" "$r"
        mount -t proc -o nosuid,nodev,noexec proc "$r/proc"
        mount -t sysfs -o nosuid,nodev,noexec sysfs "$r/sys"
        if grep -qw cgroup2 /proc/filesystems; then
            mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$r/sys/fs/cgroup"
        fi
        mount -t tmpfs -o nosuid,mode=0755 dev "$r/dev"
        for node in null zero full random urandom tty; do
            touch "$r/dev/$node"
            mount --bind "/dev/$node" "$r/dev/$node"
        done
        mkdir -m 0755 "$r/dev/pts" "$r/dev/shm"
        mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$r/dev/pts"
        ln -s pts/ptmx "$r/dev/ptmx"
        ln -s /proc/self/fd "$r/dev/fd"
        ln -s /proc/self/fd/0 "$r/dev/stdin"
        ln -s /proc/self/fd/1 "$r/dev/stdout"
        ln -s /proc/self/fd/2 "$r/dev/stderr"
        mount -t tmpfs -o nosuid,nodev,mode=1777 shm "$r/dev/shm"
        mount -t tmpfs -o nosuid,nodev,mode=0755 run "$r/run"
        mkdir -m 0755 "$r/run/lock"
        # The root'"'"'s own /tmp, on disk as on a fresh installation, emptied before each entry.
        find "$r/tmp" -mindepth 1 -delete
        chmod 1777 "$r/tmp"
        mount --bind "$archives" "$r/var/cache/apt/archives"
        exec chroot "$r" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
            TERM="${TERM:-dumb}" LANG=C.UTF-8 ${KOLVANE_JOBS:+KOLVANE_JOBS=$KOLVANE_JOBS} PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            /bin/bash "$@"
    ' in-root "$run" "$archives" "$@"
}

fresh_run_root() {
    if ((keep_packages)) && [[ -f $run/etc/debian_version ]]; then
        rm -rf -- "$run/root/kolvane"
    else
        rm -rf -- "$run"
        cp -a -- "$base" "$run"
    fi
    cp -L /etc/resolv.conf "$run/etc/resolv.conf"
    chmod 0700 "$run/root"
    if [[ $1 == archive ]]; then
        mkdir "$run/root/kolvane"
        git -C "$source_repo" archive "$commit" | tar -C "$run/root/kolvane" -xf -
    else
        # The clone a new user makes: git clone, then cd into it (the folder is root's, 0755).
        git clone --quiet --no-hardlinks -- "$source_repo" "$run/root/kolvane"
        git -C "$run/root/kolvane" checkout --quiet --detach "$commit"
    fi
}

# The environments a command runs in (besides PATH and KOLVANE_JOBS).
declare -A runner_env=([ci]="HOME=/root TERM=dumb LANG=C.UTF-8" [bare]="HOME=/root LC_ALL=C")

results=()
failed=0
for place in "${places[@]}"; do
    fresh_run_root "$place"
    if [[ $place == root ]]; then
        prepare='cd /root/kolvane'
        shown=/root/kolvane
    elif [[ $place == archive ]]; then
        prepare='cd /root/kolvane'
        shown='/root/kolvane (no .git)'
    else
        # The clone moved (with its .git) into a fresh mktemp -d folder (0700) below /tmp.
        prepare='d=$(mktemp -d) && mv /root/kolvane "$d/kolvane" && cd "$d/kolvane" && echo "   clone: $PWD"'
        shown='/tmp/tmp.XXXXXXXXXX/kolvane'
    fi
    if ((shell)); then
        echo "== a shell in $run (the clone: $shown); exit to end"
        in_root -c "$prepare; exec bash -i"
        exit 0
    fi
    script=$prepare
    for e in "${environments[@]}"; do
        for c in "${cmds[@]}"; do
            # A runner's environment: nothing but these variables, no terminal, no input.
            script+="; start=\$SECONDS; status=0; env -i ${runner_env[$e]}"
            script+=" ${jobs:+KOLVANE_JOBS=$jobs} PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
            script+=" setsid --wait ./scripts/$c.sh </dev/null >/root/.fresh-logs/$e-$c.log 2>&1 || status=\$?"
            script+="; echo \"$e $c \$status \$((SECONDS - start))\" >>/root/.fresh-results"
        done
    done
    # /tmp must hold nothing but the clone's folder afterwards (and nothing at all for /root).
    script+="; find /tmp -mindepth 1 -maxdepth 1 ! -path \"\${d:-/nonexistent}\" >/root/.fresh-tmp-left"
    echo "== $shown: ${cmds[*]}, in ${environments[*]} (commit ${commit:0:12}; logs in $logs)"
    rm -rf "$run/root/.fresh-logs" "$run/root/.fresh-results" "$run/root/.fresh-tmp-left"
    mkdir -m 0700 "$run/root/.fresh-logs"
    touch "$run/root/.fresh-results"
    in_root -c "$script" </dev/null || true
    for e in "${environments[@]}"; do
        for c in "${cmds[@]}"; do
            [[ -f $run/root/.fresh-logs/$e-$c.log ]] && mv -- "$run/root/.fresh-logs/$e-$c.log" "$logs/$place-$e-$c.log"
        done
    done
    while read -r e c status secs; do
        line=$(printf '%-7s %-4s %-4s %-30s %s (%d min %02d s)' "$place" "$e" "$c" "$shown" \
            "$( ((status == 0)) && echo passed || echo "FAILED (status $status)")" $((secs / 60)) $((secs % 60)))
        echo "   $line"
        results+=("$line")
        ((status == 0)) || failed=1
    done <"$run/root/.fresh-results"
    if [[ -s $run/root/.fresh-tmp-left ]]; then
        line="$place left in /tmp: $(tr '\n' ' ' <"$run/root/.fresh-tmp-left")"
        echo "   $line"
        results+=("$line")
        failed=1
    fi
    (($(wc -l <"$run/root/.fresh-results") == ${#cmds[@]} * ${#environments[@]})) || { results+=("$place: a command did not run"); failed=1; }
done

echo "== summary"
printf '   %s\n' "${results[@]}"
exit "$failed"
