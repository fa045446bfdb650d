"""Message bodies: the byte buffer's value forms, written and read independently.

Raw forms (every body that program code writes or reads), all little-endian:

    u8/i8/bool  1 byte; bool is written 1 or 0 and read true for any byte but 0
    u16/i16     2 bytes, two's complement for i16
    u32/i32     4 bytes
    u64/i64     8 bytes
    f32         4-byte IEEE-754 single; f64 8-byte double
    string      varint length n (1..5 bytes), then n bytes, no terminator;
                the empty string is the single byte 00
    raw         bytes appended as they are (a byte block of a known length)

Varint: unsigned LEB128, 7 bits a byte, lowest group first, high bit set on
every byte but the last; up to 10 bytes for a 64-bit value.

Compact forms (script bodies in compact mode only):

    cu16/cu32/cu64      varint of the value
    ci16/ci32/ci64      varint of the value sign-extended to 64 bits, so every
                        negative one takes 10 bytes; read back as its low bits
    sint                sign-and-magnitude varint: varint of (|v| << 1) | sign
    float1000/100/10    varint of int(v * k) & 0xFFFF (v * k in single precision)
    coord               varint of int(v * 10) & 0xFFFFFFFF; read back / 10
    path(v, k)          k = 1, 2: absolute varint of int(v * 10); k >= 3: sint of
                        the difference from the last x (odd k) or y (even k)
    u8, bool, string and f32 keep their raw form in compact mode.

`Writer` builds a body; `Reader` walks one and raises `ShortBody` when a value
runs past the end (the position then stays where it was).
"""

import struct

__all__ = ["Writer", "Reader", "ShortBody", "encode_varint", "decode_varint"]


class ShortBody(ValueError):
    """A read ran past the end of the body."""


def _f32(value):
    """Rounds a Python float to single precision, as the encoder multiplies in it."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def encode_varint(value):
    """Unsigned LEB128 of a value in 0 .. 2**64-1."""
    if value < 0 or value >= 1 << 64:
        raise ValueError("varint value out of range: %d" % value)
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def decode_varint(data, pos=0):
    """Answers (value, next position); raises ShortBody on a truncated or over-long varint."""
    value = 0
    shift = 0
    start = pos
    while True:
        if pos >= len(data):
            raise ShortBody("varint at offset %d runs past the end of a %d-byte body" % (start, len(data)))
        if shift >= 70:
            raise ShortBody("varint at offset %d is longer than 10 bytes" % start)
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value & ((1 << 64) - 1), pos


_FIXED = {
    "u8": "<B", "i8": "<b", "u16": "<H", "i16": "<h", "u32": "<I", "i32": "<i",
    "u64": "<Q", "i64": "<q", "f32": "<f", "f64": "<d",
}


class Writer:
    """Builds a body; every method answers the writer so calls chain."""

    def __init__(self):
        self._buf = bytearray()
        self._last_x = 0
        self._last_y = 0

    def bytes(self):
        return bytes(self._buf)

    def __len__(self):
        return len(self._buf)

    def _fixed(self, kind, value):
        self._buf += struct.pack(_FIXED[kind], value)
        return self

    def u8(self, v): return self._fixed("u8", v)
    def i8(self, v): return self._fixed("i8", v)
    def u16(self, v): return self._fixed("u16", v)
    def i16(self, v): return self._fixed("i16", v)
    def u32(self, v): return self._fixed("u32", v)
    def i32(self, v): return self._fixed("i32", v)
    def u64(self, v): return self._fixed("u64", v)
    def i64(self, v): return self._fixed("i64", v)
    def f32(self, v): return self._fixed("f32", v)
    def f64(self, v): return self._fixed("f64", v)

    def boolean(self, v):
        return self.u8(1 if v else 0)

    def raw(self, data):
        self._buf += bytes(data)
        return self

    def string(self, text):
        """Varint length and the bytes; text is str (UTF-8) or bytes. None writes the
        text a missing string is replaced by."""
        if text is None:
            text = b"error nil string"
        if isinstance(text, str):
            text = text.encode("utf-8")
        self._buf += encode_varint(len(text)) + bytes(text)
        return self

    # Compact forms.
    def varint(self, v):
        self._buf += encode_varint(v)
        return self

    def cu16(self, v): return self.varint(v & 0xFFFF)
    def cu32(self, v): return self.varint(v & 0xFFFFFFFF)
    def cu64(self, v): return self.varint(v & 0xFFFFFFFFFFFFFFFF)
    # Signed compact integers are sign-extended to 64 bits before encoding.
    def ci16(self, v): return self.varint(v & 0xFFFFFFFFFFFFFFFF)
    def ci32(self, v): return self.varint(v & 0xFFFFFFFFFFFFFFFF)
    def ci64(self, v): return self.varint(v & 0xFFFFFFFFFFFFFFFF)

    def sint(self, v):
        if abs(v) >= 1 << 62:
            raise ValueError("sign-and-magnitude magnitude must stay below 2**62: %d" % v)
        return self.varint((abs(v) << 1) | (1 if v < 0 else 0))

    def _scaled(self, v, k):
        return self.varint(int(_f32(_f32(v) * k)) & 0xFFFF)

    def float1000(self, v): return self._scaled(v, 1000)
    def float100(self, v): return self._scaled(v, 100)
    def float10(self, v): return self._scaled(v, 10)

    def coord(self, v):
        return self.varint(int(_f32(_f32(v) * 10)) & 0xFFFFFFFF)

    def path(self, v, k):
        if v < 0 or k < 1:
            raise ValueError("path values are non-negative and k starts at 1")
        c = int(_f32(_f32(v) * 10))
        if k <= 2:
            if k == 1:
                self._last_x = c
            else:
                self._last_y = c
            return self.varint(c)
        if k % 2:
            diff, self._last_x = c - self._last_x, c
        else:
            diff, self._last_y = c - self._last_y, c
        return self.sint(diff)


class Reader:
    """Walks a body from the start; reads answer values, a short body raises ShortBody."""

    def __init__(self, data, pos=0):
        self._data = bytes(data)
        self.pos = pos
        self._last_x = 0
        self._last_y = 0

    def remaining(self):
        return len(self._data) - self.pos

    def rest(self):
        """All bytes not read yet; the position moves to the end."""
        out = self._data[self.pos:]
        self.pos = len(self._data)
        return out

    def expect_end(self):
        if self.remaining():
            raise ValueError("%d unread bytes at offset %d: %s" % (
                self.remaining(), self.pos, self._data[self.pos:self.pos + 32].hex(" ")))

    def _take(self, n, what):
        if self.remaining() < n:
            raise ShortBody("%s needs %d bytes at offset %d but %d remain (body %d bytes)" % (
                what, n, self.pos, self.remaining(), len(self._data)))
        out = self._data[self.pos:self.pos + n]
        self.pos += n
        return out

    def _fixed(self, kind):
        fmt = _FIXED[kind]
        return struct.unpack(fmt, self._take(struct.calcsize(fmt), kind))[0]

    def u8(self): return self._fixed("u8")
    def i8(self): return self._fixed("i8")
    def u16(self): return self._fixed("u16")
    def i16(self): return self._fixed("i16")
    def u32(self): return self._fixed("u32")
    def i32(self): return self._fixed("i32")
    def u64(self): return self._fixed("u64")
    def i64(self): return self._fixed("i64")
    def f32(self): return self._fixed("f32")
    def f64(self): return self._fixed("f64")

    def boolean(self):
        return self.u8() != 0

    def raw(self, n):
        return self._take(n, "%d-byte block" % n)

    def string_bytes(self):
        start = self.pos
        n, pos = decode_varint(self._data, self.pos)
        if len(self._data) - pos < n:
            raise ShortBody("string at offset %d claims %d bytes but %d remain" % (start, n, len(self._data) - pos))
        self.pos = pos + n
        return self._data[pos:pos + n]

    def string(self):
        """The string decoded as UTF-8 (undecodable bytes replaced)."""
        return self.string_bytes().decode("utf-8", errors="replace")

    # Compact forms.
    def varint(self):
        value, self.pos = decode_varint(self._data, self.pos)
        return value

    def cu16(self): return self.varint() & 0xFFFF
    def cu32(self): return self.varint() & 0xFFFFFFFF
    def cu64(self): return self.varint()

    def ci16(self):
        v = self.varint() & 0xFFFF
        return v - (1 << 16) if v >= 1 << 15 else v

    def ci32(self):
        v = self.varint() & 0xFFFFFFFF
        return v - (1 << 32) if v >= 1 << 31 else v

    def ci64(self):
        v = self.varint()
        return v - (1 << 64) if v >= 1 << 63 else v

    def sint(self):
        v = self.varint()
        return -(v >> 1) if v & 1 else v >> 1

    def float1000(self): return _f32(_f32(self.varint()) / 1000)
    def float100(self): return _f32(_f32(self.varint()) / 100)
    def float10(self): return _f32(_f32(self.varint()) / 10)

    def coord(self):
        return _f32(_f32(self.varint()) / 10)

    def path(self, k):
        if k <= 2:
            c = self.varint()
        else:
            c = (self._last_x if k % 2 else self._last_y) + self.sint()
        if k % 2:
            self._last_x = c
        else:
            self._last_y = c
        return _f32(_f32(c) / 10)
