"""Message schemas in the system's own ".proto" grammar, and the compact message layout.

Schema lines (one statement a line; braces are decoration):

    package <name>
    message <Name>
    <rule> <type> <name> [options] = <id>      rule: optional required repeated
                                               repeated_required inthash inthash_required
    // comment   -- comment   ; comment        the first of these tags ends the line

A line is cut at its first "{" and its first "}", so "message M {" declares M
and a lone brace is nothing.

Types: sbyte/char, byte/uchar, short/int16, ushort/uint16, int32/int, uint32,
int64, uint64, bool, float, float1000, float100, float10, coord, path, string,
blob, or a message name (same package, or package.Name). Option [sign_bit_sole]
sends short/int32/int64 in sign-and-magnitude form.

Layout of a message (`encode`, `decode`), little-endian:

    u8 H                      highest field id of the schema (not of the table)
    H / 8 + 1 bytes           presence bitmap: id k is bit (k % 8) of byte k // 8
    per present id, ascending: u16 L (low 16 bits of the value length), value

Values: repeated = varint count + elements; inthash = u16 count + (varint key,
value) pairs; a nested message in this same layout; scalars in the compact
forms of `body` (sbyte/byte/bool raw bytes, float raw f32, coord x10 varint,
path absolute then deltas, strings varint length + bytes).

`Registry.load_folder(path)` reads every ".proto" below a folder;
`registry.encode("pkg.Msg", dict)` and `registry.decode("pkg.Msg", bytes)`.
Errors raise SchemaError (grammar) or ValueError (encoding); decode raises
`body.ShortBody` on truncated input. `read_lua_opcodes(path)` reads the
`opCodes` table of a script tree's opcodes.lua.
"""

import os
import re
from dataclasses import dataclass, field as _field

from .body import Reader, Writer

__all__ = ["SchemaError", "Field", "Message", "Registry", "SCALAR_TYPES", "read_lua_opcodes"]

SCALAR_TYPES = {
    "sbyte": "sbyte", "char": "sbyte", "byte": "byte", "uchar": "byte",
    "short": "short", "int16": "short", "ushort": "ushort", "uint16": "ushort",
    "int32": "int32", "int": "int32", "uint32": "uint32", "int64": "int64", "uint64": "uint64",
    "bool": "bool", "float": "float", "float1000": "float1000", "float100": "float100",
    "float10": "float10", "coord": "coord", "path": "path", "string": "string", "blob": "blob",
}
RULES = ("optional", "required", "repeated", "repeated_required", "inthash", "inthash_required")
_RANGES = {"sbyte": (-128, 127), "byte": (0, 255), "short": (-32768, 32767), "ushort": (0, 65535),
           "int32": (-2 ** 31, 2 ** 31 - 1), "uint32": (0, 2 ** 32 - 1)}
MAX_FIELD_LEN = 1048576


class SchemaError(ValueError):
    pass


@dataclass
class Field:
    name: str
    type_text: str
    fid: int
    optional: bool
    repeat: bool
    inthash: bool
    sign_bit: bool
    kind: str = ""          # a scalar type name, or "message"
    ref: "Message" = None


@dataclass
class Message:
    package: str
    name: str
    fields: dict = _field(default_factory=dict)     # id -> Field

    @property
    def full_name(self):
        return "%s.%s" % (self.package, self.name)

    @property
    def max_id(self):
        return max(self.fields) if self.fields else 0


def _strip_comment(line):
    for tag in ("//", "--", ";"):
        pos = line.find(tag)
        if pos >= 0:
            return line[:pos]
    return line


class Registry:
    def __init__(self):
        self.messages = {}      # full name -> Message

    @classmethod
    def from_folder(cls, folder):
        reg = cls()
        reg.load_folder(folder)
        return reg

    def load_folder(self, folder):
        paths = []
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            paths += [os.path.join(root, f) for f in sorted(files) if f.endswith(".proto") and f != ".proto"]
        for path in paths:
            with open(path, encoding="utf-8") as f:
                self.load_text(f.read(), path)
        self.resolve()
        return self

    def load_text(self, text, where="<text>"):
        package = None
        current = None
        for number, raw in enumerate(text.splitlines()):
            line = _strip_comment(raw.lstrip("\ufeff"))
            head, eq, tail = line.partition("=")
            words = head.split("{")[0].split("}")[0].split()
            if not words:
                continue
            place = "%s(%d)" % (where, number)
            if words[0] == "package":
                if package is not None:
                    raise SchemaError("second package line at %s" % place)
                package = words[1] if len(words) > 1 else None
                continue
            if package is None:
                raise SchemaError("statement before the package line at %s" % place)
            if words[0] == "message":
                if len(words) > 1:
                    full = "%s.%s" % (package, words[1])
                    current = self.messages.setdefault(full, Message(package, words[1]))
                continue
            if current is None:
                raise SchemaError("field line outside a message at %s" % place)
            rule = words[0]
            if rule not in RULES:
                raise SchemaError("unknown rule %r at %s" % (rule, place))
            if not eq:
                raise SchemaError("field line without '=' at %s" % place)
            m = re.match(r"\s*(\d+)", tail)
            fid = int(m.group(1)) if m else 0
            if fid == 0:
                raise SchemaError("field id missing at %s" % place)
            if not 1 <= fid <= 255:
                raise SchemaError("field id %d outside 1..255 at %s" % (fid, place))
            if len(words) < 3:
                raise SchemaError("too few words for a field at %s" % place)
            options = [o.lower() for o in re.findall(r"\[([^\]]*)\]", head)]
            name = words[2]
            if fid in current.fields:
                raise SchemaError("field id %d used twice at %s" % (fid, place))
            if any(f.name == name for f in current.fields.values()):
                raise SchemaError("field name %r used twice at %s" % (name, place))
            current.fields[fid] = Field(
                name=name, type_text=words[1], fid=fid,
                optional=rule in ("optional", "repeated", "inthash"),
                repeat="repeated" in rule, inthash="inthash" in rule,
                sign_bit="sign_bit_sole" in options)
        return self

    def resolve(self):
        for msg in self.messages.values():
            for f in msg.fields.values():
                if f.type_text in SCALAR_TYPES:
                    f.kind = SCALAR_TYPES[f.type_text]
                    continue
                full = f.type_text if "." in f.type_text else "%s.%s" % (msg.package, f.type_text)
                if full not in self.messages:
                    raise SchemaError("message %s field %s: type %s is not defined" % (
                        msg.full_name, f.name, f.type_text))
                f.kind, f.ref = "message", self.messages[full]

    def message(self, name):
        if isinstance(name, Message):
            return name
        try:
            return self.messages[name]
        except KeyError:
            raise KeyError("no message %r (known: %s)" % (name, ", ".join(sorted(self.messages))))

    # --- encoding -------------------------------------------------------------

    def encode(self, name, table):
        w = Writer()
        self._encode_message(w, self.message(name), table)
        return w.bytes()

    def _encode_message(self, w, msg, table):
        if not isinstance(table, dict):
            raise ValueError("%s needs a dict, got %r" % (msg.full_name, table))
        top = msg.max_id
        w.u8(top)
        bitmap = bytearray(top // 8 + 1)
        body = Writer()
        for fid in sorted(msg.fields):
            f = msg.fields[fid]
            value = table.get(f.name)
            if value is None:
                if not f.optional:
                    raise ValueError("%s.%s required!" % (msg.full_name, f.name))
                continue
            bitmap[fid // 8] |= 1 << (fid % 8)
            vw = Writer()
            self._encode_field(vw, msg, f, value)
            data = vw.bytes()
            if len(data) > MAX_FIELD_LEN:
                raise ValueError("%s.%s: value of %d bytes is above 1 MiB" % (msg.full_name, f.name, len(data)))
            body.u16(len(data) & 0xFFFF).raw(data)
        w.raw(bitmap).raw(body.bytes())

    def _encode_field(self, w, msg, f, value):
        if f.inthash:
            w.u16(len(value) & 0xFFFF)
            for n, (key, item) in enumerate(value.items(), 1):
                w.varint(int(key) & 0xFFFFFFFF)
                self._encode_one(w, msg, f, item, n)
        elif f.repeat:
            w.varint(len(value))
            for n, item in enumerate(value, 1):
                self._encode_one(w, msg, f, item, n)
        else:
            self._encode_one(w, msg, f, value, 0)

    def _encode_one(self, w, msg, f, v, index):
        kind = f.kind
        if kind == "message":
            return self._encode_message(w, f.ref, v)
        where = "%s.%s" % (msg.full_name, f.name)
        if kind in ("string", "blob"):
            return w.string(str(v) if isinstance(v, (int, float)) else v)
        if kind == "bool":
            if not isinstance(v, bool):
                raise ValueError("%s: bool wanted, got %r" % (where, v))
            return w.boolean(v)
        if kind in ("float", "float1000", "float100", "float10", "coord"):
            return getattr(w, {"float": "f32"}.get(kind, kind))(float(v))
        if kind == "path":
            if float(v) <= 0 or index == 0:
                raise ValueError("%s: path values are above 0 and live in lists" % where)
            return w.path(float(v), index)
        v = int(v)
        if kind in _RANGES:
            lo, hi = _RANGES[kind]
            if not lo <= v <= hi:
                raise ValueError("%s: %d overflows %s" % (where, v, kind))
        if kind == "sbyte":
            return w.i8(v)
        if kind == "byte":
            return w.u8(v)
        if kind in ("short", "int32"):
            return w.sint(v) if f.sign_bit else w.varint(v & 0xFFFFFFFF)
        if kind == "int64":
            return w.sint(v) if f.sign_bit else w.varint(v & 0xFFFFFFFFFFFFFFFF)
        return w.varint(v)      # ushort, uint32, uint64

    # --- decoding -------------------------------------------------------------

    def decode(self, name, data):
        r = Reader(data)
        table = self._decode_message(r, self.message(name))
        if r.remaining():
            raise ValueError("%d bytes left after %s" % (r.remaining(), self.message(name).full_name))
        return table

    def _decode_message(self, r, msg):
        top = r.u8()
        bitmap = r.raw(top // 8 + 1)
        out = {}
        for fid in range(1, top + 1):
            if not bitmap[fid // 8] & (1 << (fid % 8)):
                continue
            length = r.u16()
            f = msg.fields.get(fid)
            if f is None:
                r.raw(length)           # an id this schema does not know
                continue
            out[f.name] = self._decode_field(r, msg, f)
        missing = [f.name for fid, f in sorted(msg.fields.items()) if not f.optional and f.name not in out]
        if missing:
            raise ValueError("required field not found: %s.%s" % (msg.full_name, missing[0]))
        return out

    def _decode_field(self, r, msg, f):
        if f.inthash:
            count = r.u16()
            out = {}
            for n in range(1, count + 1):
                key = r.varint() & 0xFFFFFFFF
                out[key] = self._decode_one(r, f, n)
            return out
        if f.repeat:
            return [self._decode_one(r, f, n) for n in range(1, (r.varint() & 0xFFFFFFFF) + 1)]
        return self._decode_one(r, f, 0)

    def _decode_one(self, r, f, index):
        kind = f.kind
        if kind == "message":
            return self._decode_message(r, f.ref)
        if kind == "string":
            return r.string()
        if kind == "blob":
            return r.string_bytes()
        if kind == "bool":
            return r.boolean()
        if kind == "sbyte":
            return r.i8()
        if kind == "byte":
            return r.u8()
        if kind == "float":
            return r.f32()
        if kind in ("float1000", "float100", "float10", "coord"):
            return getattr(r, kind)()
        if kind == "path":
            return r.path(index)
        if kind == "short":
            return r.sint() if f.sign_bit else r.ci16()
        if kind == "int32":
            return r.sint() if f.sign_bit else r.ci32()
        if kind == "int64":
            return r.sint() if f.sign_bit else r.ci64()
        if kind == "ushort":
            return r.cu16()
        if kind == "uint32":
            return r.cu32()
        return r.cu64()


def read_lua_opcodes(path):
    """The `opCodes` table of an opcodes.lua file as {name: number} (plain
    `NAME = number` entries; anything else in the file is ignored)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"\b([A-Za-z_]\w*)\s*=\s*(\d+)\b", text)}

