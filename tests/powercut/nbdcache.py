"""A disk with a volatile write cache, served over NBD on a Unix socket.

Every write is kept in memory, by 4 KiB page, until the client asks for it to be durable: a
FLUSH makes every write completed before it durable, a write with FUA itself. What the disk
holds durably is its image file; cut() is the power going: what was not made durable is
dropped, all of it or a random part (pages kept or lost each on its own, as a disk that
reorders its cache could), never anything written before a completed flush.

Fixed newstyle negotiation (NBD_OPT_GO, NBD_OPT_EXPORT_NAME), simple replies; commands READ,
WRITE, WRITE_ZEROES, FLUSH, DISC, each with FUA honoured where it applies. A disk may be told
to fail some of its flushes (EIO), as a dying one does: what they would have written stays
volatile.
"""

import os
import socket
import struct
import threading
import time

PAGE = 4096

NBDMAGIC = 0x4E42444D41474943
IHAVEOPT = 0x49484156454F5054
OPT_REPLY_MAGIC = 0x3E889045565A9
REQUEST_MAGIC = 0x25609513
SIMPLE_REPLY_MAGIC = 0x67446698

FLAG_FIXED_NEWSTYLE = 1
FLAG_NO_ZEROES = 2
OPT_EXPORT_NAME, OPT_ABORT, OPT_INFO, OPT_GO = 1, 2, 6, 7
REP_ACK, REP_INFO, REP_ERR_UNSUP = 1, 3, 0x80000001
INFO_EXPORT = 0
# HAS_FLAGS | SEND_FLUSH | SEND_FUA | SEND_WRITE_ZEROES
TRANSMISSION_FLAGS = 1 | 4 | 8 | 64
CMD_READ, CMD_WRITE, CMD_DISC, CMD_FLUSH, CMD_WRITE_ZEROES = 0, 1, 2, 3, 6
CMD_FLAG_FUA = 1
EIO, EINVAL = 5, 22


class CachedDisk:
    """The image file at `path` (its size is the disk's) behind a volatile cache."""

    def __init__(self, path, flush_errors=0.0, rng=None):
        self.path = path
        self.flush_errors = flush_errors  # the odds that a FLUSH fails (EIO), keeping what it had
        self.rng = rng
        self.size = os.path.getsize(path)
        self.fd = os.open(path, os.O_RDWR)
        self.pending = {}  # page number -> its bytes, written and not yet durable
        self.lock = threading.Lock()
        self.flushes = 0
        self.failed_flushes = 0
        self.writes = 0
        self.requests = 0  # commands served, when the last came, since when one is being served
        self.last_request = 0.0  # (time.monotonic())
        self.serving = None

    def close(self):
        os.close(self.fd)

    def _page(self, n):
        data = self.pending.get(n)
        if data is not None:
            return data
        data = os.pread(self.fd, PAGE, n * PAGE)
        return data + bytes(PAGE - len(data))

    def read(self, offset, length):
        with self.lock:
            out = bytearray()
            first, last = offset // PAGE, (offset + length - 1) // PAGE
            for n in range(first, last + 1):
                out += self._page(n)
            start = offset - first * PAGE
            return bytes(out[start:start + length])

    def write(self, offset, data, fua=False):
        with self.lock:
            self.writes += 1
            pos = 0
            while pos < len(data):
                n, within = divmod(offset + pos, PAGE)
                take = min(PAGE - within, len(data) - pos)
                if take == PAGE:
                    page = bytes(data[pos:pos + take])
                else:
                    page = bytearray(self._page(n))
                    page[within:within + take] = data[pos:pos + take]
                    page = bytes(page)
                if fua:
                    self.pending.pop(n, None)
                    os.pwrite(self.fd, page, n * PAGE)
                else:
                    self.pending[n] = page
                pos += take

    def flush(self, may_fail=False):
        """Makes every write so far durable; False (nothing done) for a failure it was told to
        make up now and then."""
        with self.lock:
            if may_fail and self.flush_errors and self.rng.random() < self.flush_errors:
                self.failed_flushes += 1
                return False
            self.flushes += 1
            for n, page in sorted(self.pending.items()):
                os.pwrite(self.fd, page, n * PAGE)
            self.pending.clear()
            return True

    def cut(self, rng=None):
        """The power goes. Without rng every unflushed write is lost; with it, each unflushed
        page survives with even odds. Returns (pages lost, pages kept)."""
        with self.lock:
            kept = 0
            for n, page in sorted(self.pending.items()):
                if rng is not None and rng.random() < 0.5:
                    os.pwrite(self.fd, page, n * PAGE)
                    kept += 1
            lost = len(self.pending) - kept
            self.pending.clear()
            return lost, kept


def _recv(conn, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return bytes(buf)


def _option_reply(conn, option, kind, data=b""):
    conn.sendall(struct.pack(">QIII", OPT_REPLY_MAGIC, option, kind, len(data)) + data)


def _negotiate(conn, disk):
    """Returns True once the client entered transmission."""
    conn.sendall(struct.pack(">QQH", NBDMAGIC, IHAVEOPT, FLAG_FIXED_NEWSTYLE | FLAG_NO_ZEROES))
    (client_flags,) = struct.unpack(">I", _recv(conn, 4))
    no_zeroes = bool(client_flags & FLAG_NO_ZEROES)
    while True:
        magic, option, length = struct.unpack(">QII", _recv(conn, 16))
        if magic != IHAVEOPT:
            return False
        data = _recv(conn, length) if length else b""
        if option == OPT_EXPORT_NAME:
            conn.sendall(struct.pack(">QH", disk.size, TRANSMISSION_FLAGS) + (b"" if no_zeroes else bytes(124)))
            return True
        if option in (OPT_GO, OPT_INFO):
            info = struct.pack(">HQH", INFO_EXPORT, disk.size, TRANSMISSION_FLAGS)
            _option_reply(conn, option, REP_INFO, info)
            _option_reply(conn, option, REP_ACK)
            if option == OPT_GO:
                return True
        elif option == OPT_ABORT:
            _option_reply(conn, option, REP_ACK)
            return False
        else:
            _option_reply(conn, option, REP_ERR_UNSUP)


def _reply(conn, handle, error=0, data=b""):
    conn.sendall(struct.pack(">IIQ", SIMPLE_REPLY_MAGIC, error, handle) + data)


def serve_connection(conn, disk):
    try:
        if not _negotiate(conn, disk):
            return
        while True:
            magic, flags, kind, handle, offset, length = struct.unpack(">IHHQQI", _recv(conn, 28))
            if magic != REQUEST_MAGIC:
                return
            fua = bool(flags & CMD_FLAG_FUA)
            disk.requests += 1
            disk.last_request = disk.serving = time.monotonic()
            inside = offset + length <= disk.size
            if kind == CMD_READ:
                if inside:
                    _reply(conn, handle, 0, disk.read(offset, length))
                else:
                    _reply(conn, handle, EINVAL)
            elif kind == CMD_WRITE:
                data = _recv(conn, length)
                if inside:
                    disk.write(offset, data, fua)
                _reply(conn, handle, 0 if inside else EINVAL)
            elif kind == CMD_WRITE_ZEROES:
                if inside:
                    disk.write(offset, bytes(length), fua)
                _reply(conn, handle, 0 if inside else EINVAL)
            elif kind == CMD_FLUSH:
                _reply(conn, handle, 0 if disk.flush(may_fail=True) else EIO)
            elif kind == CMD_DISC:
                return
            else:
                _reply(conn, handle, EINVAL)
            disk.serving = None
    except (EOFError, ConnectionError):
        return
    finally:
        disk.serving = None
        conn.close()


class Server:
    """Serves `disk` on the Unix socket `path`, one client at a time, in a thread of its own."""

    def __init__(self, disk, path):
        self.disk = disk
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(1)
        self.idle = threading.Event()  # no client connected
        self.idle.set()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.idle.clear()
            try:
                serve_connection(conn, self.disk)
            finally:
                self.idle.set()

    def wait_idle(self, timeout=30):
        return self.idle.wait(timeout)

    def close(self):
        self.sock.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
