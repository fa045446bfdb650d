"""Wire helpers for the keystone process tests, written from the message layouts: the 33-byte link header,
raw little-endian bodies with varint-length strings, loopback peers and the keystone process itself.
Standard library only."""
import os
import select
import signal
import socket
import struct
import subprocess
import tempfile
import time

HEADER = struct.Struct('<IHHBQIIQ')  # size, opcode, lua opcode, encode, uid, packet id, proxy type, saved uid
HEADER_SIZE = 33
assert HEADER.size == HEADER_SIZE


class Packet:
    def __init__(self, opcode=0, body=b'', lua=0, encode=0, uid=0, packid=0, proxy=0, saved=0):
        self.opcode, self.body, self.lua, self.encode = opcode, body, lua, encode
        self.uid, self.packid, self.proxy, self.saved = uid, packid, proxy, saved

    def pack(self):
        return HEADER.pack(HEADER_SIZE + len(self.body), self.opcode, self.lua, self.encode, self.uid,
                           self.packid, self.proxy, self.saved) + self.body

    def reader(self):
        return Reader(self.body)

    def __repr__(self):
        return 'Packet(op=%d lua=%d uid=%d packid=%d body=%r)' % (self.opcode, self.lua, self.uid,
                                                                   self.packid, self.body[:64])


class Writer:
    def __init__(self):
        self.buf = bytearray()

    def u8(self, v):
        self.buf += struct.pack('<B', v); return self

    def boolean(self, v):
        return self.u8(1 if v else 0)

    def u16(self, v):
        self.buf += struct.pack('<H', v); return self

    def u32(self, v):
        self.buf += struct.pack('<I', v); return self

    def i32(self, v):
        self.buf += struct.pack('<i', v); return self

    def u64(self, v):
        self.buf += struct.pack('<Q', v); return self

    def raw(self, b):
        self.buf += b; return self

    def string(self, s):
        if isinstance(s, str):
            s = s.encode()
        n = len(s)
        while True:
            byte = n & 0x7F
            n >>= 7
            if n:
                self.buf.append(byte | 0x80)
            else:
                self.buf.append(byte)
                break
        self.buf += s
        return self

    def bytes(self):
        return bytes(self.buf)


class Reader:
    def __init__(self, body):
        self.body, self.pos = body, 0

    def _take(self, fmt):
        v = struct.unpack_from(fmt, self.body, self.pos)[0]
        self.pos += struct.calcsize(fmt)
        return v

    def u8(self): return self._take('<B')
    def boolean(self): return self._take('<B') != 0
    def u16(self): return self._take('<H')
    def u32(self): return self._take('<I')
    def i32(self): return self._take('<i')
    def u64(self): return self._take('<Q')

    def string(self):
        n, shift = 0, 0
        while True:
            b = self.body[self.pos]
            self.pos += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        s = self.body[self.pos:self.pos + n]
        self.pos += n
        return s.decode(errors='replace')

    def left(self):
        return len(self.body) - self.pos


class Link:
    """A 33-byte-header link on a connected socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b''

    @classmethod
    def connect(cls, port, host='127.0.0.1', timeout=5.0):
        deadline = time.time() + timeout
        while True:
            try:
                return cls(socket.create_connection((host, port), timeout=1.0))
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)

    def send(self, packet):
        self.sock.sendall(packet.pack())

    def send_op(self, opcode, body=b'', **fields):
        self.send(Packet(opcode, body, **fields))

    def recv(self, timeout=5.0):
        """The next packet, or None when none arrives in time (or the peer closed)."""
        deadline = time.time() + timeout
        while True:
            if len(self.buf) >= HEADER_SIZE:
                size, op, lua, enc, uid, pid, proxy, saved = HEADER.unpack_from(self.buf)
                if len(self.buf) >= size:
                    body = self.buf[HEADER_SIZE:size]
                    self.buf = self.buf[size:]
                    return Packet(op, body, lua, enc, uid, pid, proxy, saved)
            left = deadline - time.time()
            if left <= 0:
                return None
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                return None
            try:
                data = self.sock.recv(65536)
            except OSError:
                return None
            if not data:
                return None
            self.buf += data

    def expect(self, pred, timeout=5.0, what='packet'):
        """The first packet, kept earlier or read now, that satisfies pred (others are kept in .skipped);
        fails after the timeout."""
        deadline = time.time() + timeout
        self.skipped = getattr(self, 'skipped', [])
        for i, p in enumerate(self.skipped):
            if pred(p):
                del self.skipped[i]
                return p
        while True:
            p = self.recv(max(0.0, deadline - time.time()))
            if p is None:
                raise AssertionError('no %s within %.1fs; skipped %r' % (what, timeout, self.skipped[-10:]))
            if pred(p):
                return p
            self.skipped.append(p)

    def closed(self, timeout=5.0):
        """True once the peer has closed the connection."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            r, _, _ = select.select([self.sock], [], [], 0.1)
            if r:
                try:
                    data = self.sock.recv(65536)
                except OSError:
                    return True
                if not data:
                    return True
                self.buf += data
        return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Listener:
    def __init__(self, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(('127.0.0.1', port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]

    def accept(self, timeout=5.0):
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            return None
        conn, _ = self.sock.accept()
        return Link(conn)

    def close(self):
        self.sock.close()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def lua_value(v):
    if isinstance(v, bool):
        return 'true' if v else 'false'
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, str):
        return '"%s"' % v.replace('\\', '\\\\').replace('"', '\\"')
    if isinstance(v, dict):
        return '{ ' + ', '.join('%s = %s' % (k if isinstance(k, str) else '[%r]' % k, lua_value(x))
                                for k, x in v.items()) + ' }'
    raise TypeError(v)


class Program:
    """A real program started with a configuration file in its own temporary directory."""

    def __init__(self, binary, settings):
        self.dir = tempfile.mkdtemp(prefix='keystone-test-')
        self.config = os.path.join(self.dir, 'server.lua')
        settings = dict(settings)
        settings.setdefault('Log', {'Level': 0, 'Path': os.path.join(self.dir, 'log', 'app')})
        os.makedirs(os.path.join(self.dir, 'log'), exist_ok=True)
        with open(self.config, 'w') as f:
            for k, v in settings.items():
                f.write('%s = %s\n' % (k, lua_value(v)))
        self.out_path = os.path.join(self.dir, 'stdout.txt')
        self.err_path = os.path.join(self.dir, 'stderr.txt')
        env = dict(os.environ)
        env.setdefault('ASAN_OPTIONS', 'detect_leaks=1:abort_on_error=1')
        env.setdefault('UBSAN_OPTIONS', 'print_stacktrace=1:halt_on_error=1')
        with open(self.out_path, 'wb') as out, open(self.err_path, 'wb') as err:
            self.proc = subprocess.Popen([binary, self.config], cwd=self.dir, env=env, stdout=out, stderr=err)

    def text(self):
        parts = []
        for path in (self.out_path, self.err_path):
            with open(path, 'rb') as f:
                parts.append(f.read().decode(errors='replace'))
        logdir = os.path.join(self.dir, 'log')
        for root, _, files in os.walk(logdir):
            for name in sorted(files):
                with open(os.path.join(root, name), 'rb') as f:
                    parts.append(f.read().decode(errors='replace'))
        return '\n'.join(parts)

    def wait_text(self, needle, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if needle in self.text():
                return True
            if self.proc.poll() is not None:
                return needle in self.text()
            time.sleep(0.05)
        return False

    def stop(self, timeout=30.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError('program did not stop after SIGINT')

    def wait_exit(self, timeout=30.0):
        return self.proc.wait(timeout)

    def sanitizer_report(self):
        t = self.text()
        for marker in ('ERROR: AddressSanitizer', 'ERROR: LeakSanitizer', 'runtime error:'):
            if marker in t:
                i = t.index(marker)
                return t[max(0, i - 200):i + 3000]
        return None
