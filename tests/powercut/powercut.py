#!/usr/bin/env python3
"""Power cuts under the daemon's moves: nothing is lost when the power goes.

A small virtual machine (QEMU; KVM where it boots, else TCG) runs the built daemon, started as
its socket unit starts it, with the two places on disks served by nbdcache.py: every write
stays in a volatile cache until the guest flushes it. The guest's program (guest.cc) moves the
bundles back and forth between /Applications and /home/alice, chowns and touches them, saying
each batch before it is sent and each answer once it came. At a random moment the host kills
the machine and drops what the disks had not made durable: all of it (mode 1) or a random part
of it (mode 2, never anything before a completed flush). It boots again from what the disks
kept, the file systems are checked (e2fsck -fn after the journal's replay; btrfs check), and
what the places hold is checked against the model of what was sent and answered:
  - every bundle is whole, entry by entry, in exactly one of its places; in both only while its
    move had no answer (or failed); never in neither; nothing else in view;
  - an answered success is durable: the bundle is where the move took it, with the owners its
    chown gave and the time its touch set;
  - what a cut left of a staging copy is gone once the next move into that folder ran.
On ext4 the places are two file systems; on btrfs two subvolumes of one.

  powercut.py --short ...                a few cuts in each mode on ext4 and btrfs (the test)
  powercut.py --cuts N [--fs F] [--mode M] [--jobs J] [--seed S] ...   a long run

A machine that says nothing for STALL seconds is probed (its console kept, with its tasks, where
its processor is and what its disks were doing); one that stalled while checking the places
without having written anything is booted again, once, from the same disks.

Exit status 0 when no cut broke anything, 1 otherwise, 77 when this machine cannot run it.
"""

import argparse
import ctypes
import glob
import json
import os
import random
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # a test writes nothing into the source tree
import nbdcache  # noqa: E402

APPS, HOME = "/Applications", "/home/alice"
# A machine under TCG says its first line (after the file systems' check) 4.3 to 6.1 s after it
# starts, the next ones within 6 s of each other, on a machine with 15 processors at load 9-47
# (docs/testing.md); one that says nothing for twenty times that has stalled.
STALL = 120
SKIP = 77


def skip(reason):
    print(f"powercut: skipped: {reason}", flush=True)
    sys.exit(SKIP)


# --- The guest's root: an initramfs of the host's own programs -------------------------------

def newc(entries):
    """A cpio archive (newc) of (path, mode, data or link target) tuples, all root's."""
    out = bytearray()
    for ino, (path, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], start=1):
        name = path.lstrip("/").encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name), 0]
        out += b"070701" + b"".join(b"%08X" % f for f in fields) + name
        out += bytes(-len(out) % 4)
        out += data
        out += bytes(-len(out) % 4)
    return bytes(out)


def libraries(program):
    found = []
    text = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    for line in text.splitlines():
        m = re.search(r"(\S*/\S+) \(0x", line)
        if m:
            found.append(m.group(1))
    return found


def modules_for(kernel_version, wanted):
    """The module files of `wanted` and what they depend on, dependencies first."""
    base = f"/lib/modules/{kernel_version}"
    deps = {}
    with open(f"{base}/modules.dep") as f:
        for line in f:
            mod, _, rest = line.partition(":")
            deps[os.path.basename(mod).split(".ko")[0].replace("-", "_")] = (mod, rest.split())
    order = []

    def add(path):
        if path in order:
            return
        key = os.path.basename(path).split(".ko")[0].replace("-", "_")
        for d in deps[key][1]:
            add(d)
        order.append(path)

    for name in wanted:
        if name in deps:
            add(deps[name][0])
    return base, order


INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=0755 tmpfs /run
# /tmp stays the initramfs's own: the programs are kept at their paths on the host, which may
# lie below /tmp (a build in a clone made with mktemp -d).
for w in $(cat /proc/cmdline); do
    case $w in pc.*=*) k=${w#pc.}; eval "pc_${k%%=*}=${w#*=}" ;; esac
done
step() { echo "powercut: $(cut -d' ' -f1 /proc/uptime) s: $*" > /dev/ttyS0; }
dump() {
    step "$*; the tasks:"
    echo 8 > /proc/sys/kernel/printk
    echo w > /proc/sysrq-trigger
    echo l > /proc/sysrq-trigger
    for p in /proc/[0-9]*; do
        s=$(sed -n 's/^State:\t//p' $p/status)
        [ -n "$(tr -d '\0' < $p/cmdline)" ] || [ "${s%% *}" = D ] || continue
        echo "task ${p#/proc/} $(tr '\0' ' ' < $p/cmdline) $s wchan $(cat $p/wchan)"
        cat $p/stack
    done > /dev/ttyS0 2>&1
    grep -E 'MemFree|Dirty|Writeback:' /proc/meminfo > /dev/ttyS0
    echo 4 > /proc/sys/kernel/printk
}
(while sleep $pc_watch; do dump "still booting"; done) &
watch=$!
step "modules"
for m in $(cat /modules.order); do insmod /lib/modules/$m; done
step "disks"
say() { echo "$*" > /dev/ttyS1; }
for i in $(seq 100); do [ -b /dev/vda ] && break; sleep 0.1; done
if [ "$pc_phase" = setup ]; then
    if [ "$pc_fs" = ext4 ]; then
        mkfs.ext4 -q -F /dev/vda && mkfs.ext4 -q -F /dev/vdb || say "ERROR mkfs"
    else
        mkfs.btrfs -q -f /dev/vda >/dev/null || say "ERROR mkfs"
        mount /dev/vda /mnt && btrfs -q subvolume create /mnt/Applications &&
            btrfs -q subvolume create /mnt/home && umount /mnt || say "ERROR subvolumes"
    fi
else
    if [ "$pc_fs" = ext4 ]; then
        for d in vda vdb; do
            e2fsck -E journal_only -p /dev/$d >/dev/null 2>&1
            e2fsck -fn /dev/$d > /tmp/fsck 2>&1; rc=$?
            say "FSCK $d $rc"
            [ $rc = 0 ] || sed 's/^/FSCKOUT /' /tmp/fsck > /dev/ttyS1
        done
    else
        step "btrfs check"
        btrfs check --readonly /dev/vda > /tmp/fsck 2>&1; rc=$?
        say "FSCK vda $rc"
        [ $rc = 0 ] || sed 's/^/FSCKOUT /' /tmp/fsck > /dev/ttyS1
    fi
fi
step "mount"
if [ "$pc_fs" = ext4 ]; then
    mount -t ext4 /dev/vda /Applications && mount -t ext4 /dev/vdb /home || say "ERROR mount"
else
    mount -t btrfs -o subvol=Applications /dev/vda /Applications &&
        mount -t btrfs -o subvol=home /dev/vda /home || say "ERROR mount"
fi
step "mounted"
kill $watch
if [ "$pc_phase" = setup ]; then
    @GUEST@ setup
    umount /Applications /home
    sync
    say "DOWN"
else
    @GUEST@ run "$pc_seed" @SUPERVISOR@ @DAEMON@
fi
poweroff -f
"""


def build_initramfs(path, kernel_version, guest, daemon, supervisor):
    programs = [guest, daemon, supervisor]
    for name in ("mkfs.ext4", "e2fsck", "mkfs.btrfs", "btrfs"):
        found = shutil.which(name, path="/usr/sbin:/sbin:/usr/bin:/bin")
        if not found:
            skip(f"{name} not found (e2fsprogs, btrfs-progs)")
        programs.append(found)
    files = {}
    for program in programs:
        files[program] = program
        for lib in libraries(program):
            files[lib] = lib
    entries = []
    dirs = set()

    def add_dirs(p):
        parent = os.path.dirname(p)
        if parent not in ("/", "") and parent not in dirs:
            add_dirs(parent)
            dirs.add(parent)
            entries.append((parent, stat.S_IFDIR | 0o755, b""))

    for d in ("/bin", "/sbin", "/usr/bin", "/usr/sbin", "/proc", "/sys", "/dev", "/run", "/tmp",
              "/mnt", "/etc", "/root", APPS, "/home"):
        add_dirs(d + "/x")
    for dest, src in sorted(files.items()):
        add_dirs(dest)
        with open(src, "rb") as f:
            entries.append((dest, stat.S_IFREG | 0o755, f.read()))
    with open("/bin/busybox", "rb") as f:
        entries.append(("/bin/busybox", stat.S_IFREG | 0o755, f.read()))
    base, order = modules_for(kernel_version, ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4", "btrfs"])
    for m in order:
        add_dirs(f"{base}/{m}")
        with open(f"{base}/{m}", "rb") as f:
            entries.append((f"{base}/{m}", stat.S_IFREG | 0o644, f.read()))
    entries.append(("/modules.order", stat.S_IFREG | 0o644,
                    "".join(f"{kernel_version}/{m}\n" for m in order).encode()))
    entries.append(("/etc/passwd", stat.S_IFREG | 0o644,
                    b"root:x:0:0:root:/root:/bin/sh\nalice:x:61001:61001:alice:/home/alice:/bin/sh\n"
                    b"bob:x:61002:61002:bob:/nonexistent:/bin/sh\n"))
    entries.append(("/etc/group", stat.S_IFREG | 0o644, b"root:x:0:\nalice:x:61001:\nbob:x:61002:\n"))
    tools = {}
    for name in ("mkfs.ext4", "e2fsck", "mkfs.btrfs", "btrfs"):
        tools[name] = shutil.which(name, path="/usr/sbin:/sbin:/usr/bin:/bin")
    init = INIT.replace("@GUEST@", guest).replace("@SUPERVISOR@", supervisor).replace("@DAEMON@", daemon)
    init = init.replace("export PATH=/bin:/sbin:/usr/bin:/usr/sbin",
                        "export PATH=" + ":".join(sorted({os.path.dirname(t) for t in tools.values()} |
                                                         {"/bin"})))
    entries.append(("/init", stat.S_IFREG | 0o755, init.encode()))
    with open(path, "wb") as f:
        f.write(newc(entries))


# --- One machine ----------------------------------------------------------------------------

def die_with_parent():
    """In the machine's process before exec: it ends when the test does, however the test ends."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Machine:
    """One boot of the guest; its lines (second serial port) are read as they come."""

    def __init__(self, lane, phase, seed):
        disks = []
        for i, server in enumerate(lane.servers):
            disks += ["-drive", f"file=nbd:unix:{server.path},format=raw,if=virtio,cache=writeback"]
        # nokaslr: the kernel's addresses are the same in every boot, so that where a stopped
        # machine's processor was (probe) can be named from any boot's /proc/kallsyms.
        # pc.watch: after how many seconds a boot still in its check dumps its tasks on the
        # console, before the host calls it stalled.
        append = (f"console=ttyS0 quiet nokaslr panic=-1 rdinit=/init pc.phase={phase} pc.fs={lane.fs} "
                  f"pc.seed={seed} pc.watch={STALL // 2}")
        self.requests = [d.requests for d in lane.disks]  # served before this boot
        self.monitor = os.path.join(lane.dir, "monitor.sock")
        cmd = [lane.qemu, "-nodefaults", "-no-reboot", "-display", "none", "-m", "1024", "-smp", "1",
               "-accel", lane.accel, "-kernel", lane.kernel, "-initrd", lane.initrd, "-append", append,
               "-serial", f"file:{lane.dir}/console.log", "-serial", "stdio",
               "-chardev", f"socket,id=monitor,path={self.monitor},server=on,wait=off",
               "-mon", "chardev=monitor,mode=control"] + disks
        if lane.accel == "kvm":
            cmd += ["-cpu", "host"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=open(f"{lane.dir}/qemu.err", "a"), start_new_session=True,
                                     preexec_fn=die_with_parent)
        self.buf = b""

    def line(self, deadline):
        """The next line, or None at the deadline or when the machine ended."""
        import select
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if not r:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                if self.buf:
                    line, self.buf = self.buf, b""
                    return line.decode(errors="replace").strip("\r")
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode(errors="replace").strip("\r")

    def hmp(self, commands):
        """The answers of QEMU's monitor (QMP's human-monitor-command) to `commands`."""
        answers = []
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.monitor)
            stream = s.makefile("rwb")

            def ask(command, **arguments):
                stream.write(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
                stream.flush()
                while True:  # events may come between
                    line = stream.readline()
                    if not line:
                        raise OSError("the monitor closed")
                    reply = json.loads(line)
                    if "return" in reply or "error" in reply:
                        return reply.get("return", reply.get("error"))

            stream.readline()  # the greeting
            ask("qmp_capabilities")
            for c in commands:
                answers.append(str(ask("human-monitor-command", **{"command-line": c})))
        return answers

    def probe(self, samples=8):
        """What a machine that stopped saying anything is doing: its process's state and share
        of a core, and where its processor is, sampled (halted or running, the kernel's
        function or user space)."""
        pid = self.proc.pid
        out = []

        def cpu():
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return fields[0], int(fields[11]) + int(fields[12])

        try:
            exe = os.readlink(f"/proc/{pid}/exe")
            state, before = cpu()
            t0 = time.monotonic()
            wheres = []
            for _ in range(samples):
                regs = self.hmp(["info registers"])[0]
                rip = re.search(r"RIP=([0-9a-f]+)", regs)
                flags = re.search(r"CPL=(\d).*HLT=(\d)", regs)
                where = "?"
                if rip and flags:
                    if flags.group(2) == "1":
                        where = "halted"
                    elif flags.group(1) == "3":
                        where = "user space"
                    else:
                        where = f"the kernel at {rip.group(1)}"
                wheres.append(where)
                time.sleep(0.25)
            _, after = cpu()
            share = (after - before) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0)
            counts = {w: wheres.count(w) for w in wheres}
            out.append(f"process {exe} state {state}, {share:.0%} of a core; its processor: " +
                       ", ".join(f"{w} {n}/{samples}" for w, n in counts.items()))
            out += self.hmp(["info status", "info registers", "info block"])
        except (OSError, ValueError, IndexError) as e:
            out.append(f"no probe: {e}")
        return out

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc.stdout.close()


# --- The model ------------------------------------------------------------------------------

class Bundle:
    def __init__(self, name, digest, entries, foreign, mtime, kept):
        self.name, self.digest, self.entries = name, digest, entries
        self.kept = kept              # foreign entries a chown leaves
        self.places = {frozenset([HOME])}  # the place sets it may be found in
        self.foreign = {foreign}      # the counts of foreign entries it may have; None: any
        self.mtimes = {mtime}         # its own modification times it may have; None: any

    def may(self, allowed, value):
        return allowed is None or value in allowed


class Lane:
    """One file system kind, one cut mode, one seed: a chain of boots and cuts."""

    def __init__(self, args, fs, mode, seed, cuts):
        self.fs, self.mode, self.seed, self.cuts = fs, mode, seed, cuts
        self.qemu, self.kernel, self.initrd, self.accel = args.qemu, args.kernel, args.initrd, args.accel
        self.flush_errors = args.flush_errors
        self.disk_failed = False  # a flush of the first disk failed in a boot before
        self.stop_at = args.stop_at
        self.dir = os.path.join(args.work, f"{fs}-mode{mode}-seed{seed}")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.rng = random.Random(seed)
        self.violations = []
        self.bundles = {}
        self.stats = {"cuts": 0, "answered": 0, "ok": 0, "failed flushes": 0, "lost pages": 0, "kept pages": 0, "both": 0,
                      "hidden left": 0, "in flight": 0, "stalled boots": 0}
        self.hangs = []  # the files of the boots that stopped saying anything
        self.log = open(os.path.join(self.dir, "lines.log"), "w")  # what the guest said, when
        self.started = time.monotonic()
        sizes = [256 << 20, 256 << 20] if fs == "ext4" else [640 << 20]
        self.disks, self.servers = [], []
        for i, size in enumerate(sizes):
            image = os.path.join(self.dir, f"disk{i}.img")
            with open(image, "wb") as f:
                f.truncate(size)
            disk = nbdcache.CachedDisk(image, 0.0, random.Random(seed + i))
            self.disks.append(disk)
            self.servers.append(nbdcache.Server(disk, os.path.join(self.dir, f"disk{i}.sock")))

    def close(self):
        for s in self.servers:
            s.close()
        for d in self.disks:
            self.stats["failed flushes"] += d.failed_flushes
            d.close()
        self.log.close()

    def violation(self, cut, text):
        self.violations.append(f"{self.fs} mode {self.mode} seed {self.seed} cut {cut}: {text}")
        self.log.write(f"VIOLATION cut {cut}: {text}\n")
        self.log.flush()

    def hung(self, machine, cut):
        """Keeps the console of a boot that stopped saying anything, and what the machine and
        the disks were doing; what to say of it."""
        now = time.monotonic()
        disks = []
        for i, d in enumerate(self.disks):
            text = f"disk{i} {d.requests - machine.requests[i]} requests in this boot"
            if d.requests > machine.requests[i]:
                text += f", the last {now - d.last_request:.0f} s ago"
            if d.serving is not None:
                text += f", serving one for {now - d.serving:.0f} s"
            disks.append(text)
        disks = ", ".join(disks)
        if machine.proc.poll() is not None:
            probe = [f"the machine ended (status {machine.proc.returncode})"]
        else:
            probe = machine.probe()
        kept = os.path.join(self.dir, f"hang-cut{cut}-{len(self.hangs) + 1}.log")
        self.hangs.append(kept)
        with open(kept, "w") as f:
            f.write(f"{disks}\n" + "\n".join(probe) + "\n--- console\n")
            with open(os.path.join(self.dir, "console.log"), errors="replace") as c:
                f.write(c.read())
        return f"{disks}; {probe[0]}; its console and the probe are in {kept}"

    def read(self, machine, deadline, cut):
        line = machine.line(deadline)
        if line is not None:
            self.log.write(f"{time.monotonic() - self.started:9.3f} {line}\n")
            if line.startswith("ERROR"):
                self.violation(cut, f"the guest said: {line}")
        return line

    # The places as the boot said them, against the model; then the model is what was seen.
    # True when they were said, False when the boot broke something, None when it stalled
    # (no line for STALL s) without having written anything, and `may_stall`.
    def check_boot(self, machine, cut, deadline, may_stall):
        seen = {}
        writes = [d.writes for d in self.disks]
        while True:
            line = self.read(machine, min(deadline, time.monotonic() + STALL), cut)
            if line is None:
                wrote = [d.writes for d in self.disks] != writes
                stalled = machine.proc.poll() is None and time.monotonic() < deadline
                what = self.hung(machine, cut)
                if may_stall and stalled and not wrote:
                    self.stats["stalled boots"] += 1
                    self.log.write(f"STALLED cut {cut}, nothing written: {what}\n")
                    return None
                self.violation(cut, f"the machine did not say its places in time ({'it wrote to its disks' if wrote else 'nothing written'}); {what}")
                return False
            word = line.split(" ", 1)[0]
            if word == "FSCK":
                _, dev, rc = line.split()
                if rc != "0" and self.disk_failed and dev == "vda":
                    self.stats["checks after failed flushes"] = self.stats.get("checks after failed flushes", 0) + 1
                elif rc != "0":
                    self.violation(cut, f"the file system on {dev} is not clean (check's status {rc})")
            elif word == "BUNDLE":
                _, place, name, digest, entries, foreign, mtime, _kept = line.split()
                seen.setdefault(name, []).append((place, digest, int(entries), int(foreign), mtime))
            elif word == "HIDDEN":
                self.stats["hidden left"] += 1
            elif word == "OTHER":
                self.violation(cut, f"an item that is no bundle in view: {line}")
            elif word == "CHECKED":
                break
        for name, b in self.bundles.items():
            found = seen.get(name, [])
            if self.disk_failed:
                # The disk of /Applications failed flushes: what it holds is what a failing disk
                # kept, and the file system may have stopped; nothing may be lost all the same.
                whole = [f for f in found if f[1] == b.digest and f[2] == b.entries]
                if not whole:
                    self.violation(cut, f"{name} is whole in neither place (a flush had failed)")
                    continue
                found = whole
            places = frozenset(p for p, *_ in found)
            if not places:
                self.violation(cut, f"{name} is in neither place")
                continue
            if self.disk_failed:
                b.places = {places}
                b.foreign = b.mtimes = None
                continue
            if places not in b.places:
                self.violation(cut, f"{name} is in {sorted(places)}, the model allows {sorted(map(sorted, b.places))}")
            if len(places) == 2:
                self.stats["both"] += 1
            for place, digest, entries, foreign, mtime in found:
                if digest != b.digest or entries != b.entries:
                    self.violation(cut, f"{place}/{name} is not whole ({entries} entries of {b.entries}, "
                                        f"digest {'equal' if digest == b.digest else 'different'})")
                if not b.may(b.foreign, foreign):
                    self.violation(cut, f"{place}/{name} has {foreign} entries not alice's, the model allows {b.foreign}")
                if not b.may(b.mtimes, mtime):
                    self.violation(cut, f"{place}/{name} has the time {mtime}, the model allows {b.mtimes}")
            b.places = {places}
            b.foreign = {found[0][3]}
            b.mtimes = {found[0][4]} if len(found) == 1 else {f[4] for f in found}
        for name in seen:
            if name not in self.bundles:
                self.violation(cut, f"an unknown bundle {name} in view")
        # The first disk fails flushes only while batches run, not while the machine boots.
        self.failed_before = self.disks[0].failed_flushes
        self.disks[0].flush_errors = self.flush_errors
        return True

    def setup(self):
        m = Machine(self, "setup", self.seed)
        deadline = time.monotonic() + 600
        try:
            while True:
                line = self.read(m, min(deadline, time.monotonic() + STALL), 0)
                if line is None:
                    self.violation(0, "the setup boot did not finish; " + self.hung(m, 0))
                    return False
                if line.startswith("BUNDLE"):
                    _, place, name, digest, entries, foreign, mtime, kept = line.split()
                    self.bundles[name] = Bundle(name, digest, int(entries), int(foreign), mtime, int(kept))
                if line == "DOWN":
                    break
        finally:
            m.kill()
        for s in self.servers:
            s.wait_idle()
        for d in self.disks:
            d.flush()  # a clean shutdown: whatever the disks held is written
        return bool(self.bundles)

    def stop(self, machine, cut):
        machine.kill()
        for s in self.servers:
            if not s.wait_idle():
                self.violation(cut, "a disk's connection did not end")

    def run_one(self, cut, last):
        # A boot that stalled having written nothing is booted again, once, from the same
        # disks, byte for byte: if that boot finds everything whole, what stopped the first was
        # not what the disks held (docs/testing.md).
        for retry in (False, True):
            self.log.write(f"{time.monotonic() - self.started:9.3f} BOOT {cut}\n")
            m = Machine(self, "run", self.seed * 100003 + cut)
            said = self.check_boot(m, cut, time.monotonic() + 600, may_stall=not retry)
            if said is not None:
                break
            self.stop(m, cut)
        try:
            if not said or last:
                return
            # When to cut: at a random moment, or just after an answer came; the first cut of
            # a lane always right after the first success, the moment an answer that runs
            # ahead of the disk would be caught at.
            # The second, within three seconds of a move's destination name appearing, when a
            # copy published before it was durable would be kept in part.
            at_published = None
            if cut == 1:
                after_answers, at = 1, None
            elif cut == 2 or self.rng.random() < 0.15:
                after_answers, at = None, time.monotonic() + 120
                at_published = self.rng.uniform(0, 3)
            elif self.rng.random() < 0.35:
                after_answers, at = self.rng.randint(1, 3), None
            else:
                after_answers, at = None, time.monotonic() + self.rng.uniform(0.5, 15)
            answers, inflight, swept = 0, None, False
            resolving = set()
            while True:
                deadline = at if at is not None else time.monotonic() + STALL
                line = self.read(m, deadline, cut)
                if line is None:
                    if at is None or time.monotonic() < at - 0.01:
                        self.violation(cut, "the guest stopped saying anything (a hang?); " + self.hung(m, cut))
                    break
                words = line.split(" ")
                if words[0] == "RESOLVE":
                    b = self.bundles[words[1]]
                    b.places = {frozenset([APPS, HOME]), frozenset([APPS])}
                elif words[0] == "RESOLVED":
                    self.bundles[words[1]].places = {frozenset([APPS])}
                elif words[0] == "SEND":
                    ops, src, name = words[2].split(","), words[3], words[4]
                    b = self.bundles[name]
                    dst = HOME if src == APPS else APPS
                    inflight = (b, ops, src, dst, set(b.places), set(b.foreign) if b.foreign else None,
                                set(b.mtimes) if b.mtimes else None)
                    if "move" in ops:
                        b.places |= {frozenset([dst]), frozenset([src, dst])}
                    if "chown" in ops:
                        b.foreign = None
                    if "touch" in ops:
                        b.mtimes = None
                elif words[0] == "ANSWER" and inflight:
                    b, ops, src, dst, places, foreign, mtimes = inflight
                    self.stats["answered"] += 1
                    if words[2] == "ok":
                        self.stats["ok"] += 1
                        b.places = {frozenset([dst])} if "move" in ops else places
                        if "chown" in ops:
                            b.foreign = {b.kept}
                        else:
                            b.foreign = foreign
                        if "touch" in ops:
                            b.mtimes = None  # exact once STATE says it
                        else:
                            b.mtimes = mtimes
                        inflight = (b, ops, src, dst, "ok", None, None)
                    else:
                        inflight = (b, ops, src, dst, "failed", None, None)
                    answers += 1
                    if after_answers is not None and words[2] == "ok" and answers >= after_answers:
                        time.sleep(self.rng.uniform(0, 0.05))
                        break
                elif words[0] == "STATE" and inflight:
                    b, ops, src, dst, how = inflight[:5]
                    _, name, places, foreign, mtime = words
                    seen = frozenset(places.split(",")) if places != "-" else frozenset()
                    if how == "ok":
                        if seen != frozenset([dst] if "move" in ops else seen):
                            self.violation(cut, f"{name} answered moved to {dst} but is in {places}")
                        if "touch" in ops:
                            b.mtimes = {mtime}
                        if "chown" in ops and int(foreign) != b.kept:
                            self.violation(cut, f"{name} answered re-owned keeps {foreign} entries not alice's")
                    inflight = None
                elif words[0] == "HIDDEN" and not swept:
                    self.violation(cut, f"what a cut left is still there after a move into its folder: {line}")
                elif words[0] == "SWEPT":
                    swept = True
                elif words[0] == "PUBLISHED" and at_published is not None:
                    at = time.monotonic() + at_published
                    at_published = None
            if inflight:
                self.stats["in flight"] += 1
        finally:
            self.stop(m, cut)
            self.disks[0].flush_errors = 0.0
            # Once it failed, its file system keeps the error it recorded: not judged from then on.
            self.disk_failed = self.disk_failed or self.disks[0].failed_flushes > getattr(self, "failed_before", 0)
            self.stats["cuts"] += 0 if last else 1
            for d in self.disks:
                lost, kept = d.cut(self.rng if self.mode == 2 else None)
                self.stats["lost pages"] += lost
                self.stats["kept pages"] += kept

    def run(self):
        try:
            if not self.setup():
                self.violation(0, "no bundles were made")
                return self
            cut = 0
            while cut < self.cuts and (self.stop_at is None or time.monotonic() < self.stop_at):
                cut += 1
                self.run_one(cut, False)
            self.run_one(cut + 1, True)  # the state the last cut left
        finally:
            self.close()
        return self


def find_kernel(wanted):
    if wanted:
        return wanted, re.sub(r"^.*vmlinuz-", "", wanted)
    kernels = sorted(glob.glob("/boot/vmlinuz-*"))
    for k in reversed(kernels):
        version = k.split("vmlinuz-", 1)[1]
        if os.path.exists(f"/lib/modules/{version}/modules.dep") and os.access(k, os.R_OK):
            return k, version
    skip("no kernel with its modules in /boot and /lib/modules (Debian package linux-image-amd64)")


def kvm_boots(args):
    """Whether a KVM guest reaches its first program here (on some machines it hangs at boot)."""
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return False
    probe = os.path.join(args.work, "kvm-probe.cpio")
    with open("/bin/busybox", "rb") as f:
        bb = f.read()
    init = b"#!/bin/busybox sh\n/bin/busybox echo KVM-BOOTED > /dev/ttyS1\n/bin/busybox poweroff -f\n"
    with open(probe, "wb") as f:
        f.write(newc([("/bin", stat.S_IFDIR | 0o755, b""), ("/bin/busybox", stat.S_IFREG | 0o755, bb),
                      ("/dev", stat.S_IFDIR | 0o755, b""), ("/init", stat.S_IFREG | 0o755, init)]))
    cmd = [args.qemu, "-nodefaults", "-no-reboot", "-display", "none", "-m", "256", "-accel", "kvm",
           "-cpu", "host", "-kernel", args.kernel, "-initrd", probe, "-append",
           "console=ttyS0 quiet panic=-1 rdinit=/init", "-serial", "null", "-serial", "stdio"]
    try:
        out = subprocess.run(cmd, capture_output=True, timeout=20).stdout
    except subprocess.TimeoutExpired:
        out = b""
    os.unlink(probe)
    return b"KVM-BOOTED" in out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--guest", required=True)
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--supervisor", required=True)
    ap.add_argument("--work", required=True, help="a folder for the disks and logs (emptied)")
    ap.add_argument("--short", action="store_true", help="3 cuts per mode on ext4 and btrfs")
    ap.add_argument("--cuts", type=int, default=3, help="cuts per lane")
    ap.add_argument("--lanes", type=int, default=1, help="lanes (seeds) per file system and mode")
    ap.add_argument("--fs", action="append", choices=["ext4", "btrfs"])
    ap.add_argument("--mode", action="append", type=int, choices=[1, 2])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4, help="machines at once (each takes a core)")
    ap.add_argument("--minutes", type=float, help="no cut begins after this many minutes")
    ap.add_argument("--flush-errors", type=float, default=0.0, metavar="P",
                    help="the odds that a flush of the first disk (/Applications) fails while batches run; "
                         "after such a failure that disk's file system is not judged, only that every "
                         "bundle is whole in some place")
    ap.add_argument("--keep", action="store_true", help="keep the work folder when the run passed")
    ap.add_argument("--kernel")
    ap.add_argument("--accel", choices=["auto", "kvm", "tcg"], default="auto")
    args = ap.parse_args()
    if args.flush_errors and args.fs != ["ext4"]:
        ap.error("--flush-errors needs --fs ext4 (the two places on two disks, only the first failing)")

    args.qemu = shutil.which("qemu-system-x86_64")
    if not args.qemu:
        skip("qemu-system-x86_64 not found (Debian package qemu-system-x86)")
    if not os.path.exists("/bin/busybox"):
        skip("/bin/busybox not found (Debian package busybox-static)")
    if b"dynamically linked" in subprocess.run(["file", "-L", "/bin/busybox"], capture_output=True).stdout:
        skip("/bin/busybox is not the static one (Debian package busybox-static)")
    args.kernel, version = find_kernel(args.kernel)
    args.work = os.path.abspath(args.work)
    longest = os.path.join(args.work, "btrfs-mode2-seed" + "9" * 12, "disk0.sock")
    if len(longest.encode()) >= 108:
        skip(f"the work folder's path is too long for the disks' Unix sockets ({args.work})")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    if args.accel == "auto":
        args.accel = "kvm" if kvm_boots(args) else "tcg"
    args.initrd = os.path.join(args.work, "initramfs.cpio")
    build_initramfs(args.initrd, version, os.path.abspath(args.guest), os.path.abspath(args.daemon),
                    os.path.abspath(args.supervisor))
    fss = args.fs or ["ext4", "btrfs"]
    modes = args.mode or [1, 2]
    lanes = [(fs, mode, args.seed + 1000 * i + 17 * mode + (0 if fs == "ext4" else 7), args.cuts)
             for i in range(args.lanes) for fs in fss for mode in modes]
    args.stop_at = time.monotonic() + args.minutes * 60 if args.minutes else None
    print(f"powercut: {len(lanes)} lanes of {args.cuts} cuts ({args.accel}, kernel {version}, "
          f"work {args.work})", flush=True)
    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        done = list(pool.map(lambda l: Lane(args, *l).run(), lanes))
    failed = False
    totals = {}
    hangs = [h for lane in done for h in lane.hangs]
    for lane in done:
        print(f"  {lane.fs} mode {lane.mode} seed {lane.seed}: {lane.stats}, "
              f"{len(lane.violations)} violations", flush=True)
        key = (lane.fs, lane.mode)
        t = totals.setdefault(key, [0, 0])
        t[0] += lane.stats["cuts"]
        t[1] += len(lane.violations)
        for v in lane.violations:
            print(f"    VIOLATION {v}")
            failed = True
    for (fs, mode), (cuts, violations) in sorted(totals.items()):
        print(f"powercut: {fs} mode {mode}: {cuts} cuts, {violations} violations")
    stalled = sum(lane.stats["stalled boots"] for lane in done)
    if stalled:
        print(f"powercut: {stalled} boots stalled having written nothing and were booted again from "
              f"the same disks")
    if hangs:
        print("powercut: the consoles of the boots that stopped saying anything, with what their "
              "machines were doing, are kept: " + " ".join(hangs))
    print(f"powercut: {time.monotonic() - started:.0f} s", flush=True)
    if not failed and not hangs and not args.keep:
        shutil.rmtree(args.work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
