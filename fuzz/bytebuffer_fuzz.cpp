// ByteBuffer reads in raw and PBC mode on arbitrary bodies. Input: byte 0 = number of operations n (mod 48),
// bytes 1..n = the operations, the rest = the body. A failed read must answer zero and keep the read position;
// a successful one stays inside the storage. Every value read is written again with the matching writer; the
// canonical forms (raw fields, 64-bit varints without redundant groups, strings) must give the same bytes, and
// the rewritten buffer must read back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/ByteBuffer.h"
#include "util/LogService.h"
#include "fuzz_check.h"

namespace {

enum Op {
    OP_BYTE, OP_SHORT, OP_USHORT, OP_INT, OP_UINT, OP_INT64, OP_UINT64, OP_PBC_UINT64, OP_SIGN_BIT, OP_STRING,
    OP_JSON, OP_FLOAT, OP_COORD, OP_PATH, OP_FLOAT1000, OP_TOGGLE_MODE, OP_COUNT
};

struct Value {
    uint64_t bits = 0;  // integers and float bit patterns
    std::string text;
    bool operator==(const Value& o) const { return bits == o.bits && text == o.text; }
};

struct Body : public ByteBuffer {
    const uint8_t* at(int pos) const { return m_storage.data() + pos; }
    // Capacity equal to the size, so that a read past the body is an AddressSanitizer error.
    void fit() { m_storage.shrink_to_fit(); }
};

bool CanonicalVarint(const uint8_t* p, int n) { return n == 1 || p[n - 1] != 0; }

uint64_t FloatBits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof(b));
    return b;
}

// Runs op on b; answers false when the read failed (then the value is checked to be zero).
bool ReadOp(Body& b, int op, int& pathK, Value& v) {
    int before = b.getRpos();
    switch (op) {
        case OP_BYTE: v.bits = b.readByte(); break;
        case OP_SHORT: v.bits = static_cast<uint16_t>(b.readShort()); break;
        case OP_USHORT: v.bits = b.readUShort(); break;
        case OP_INT: v.bits = static_cast<uint32_t>(b.readInt()); break;
        case OP_UINT: v.bits = b.readUInt(); break;
        case OP_INT64: v.bits = static_cast<uint64_t>(b.readInt64()); break;
        case OP_UINT64: v.bits = b.readUInt64(); break;
        case OP_PBC_UINT64: v.bits = b.pbcReadUInt64(); break;
        case OP_SIGN_BIT: v.bits = static_cast<uint64_t>(b.pbcReadInt64WithSignBit()); break;
        case OP_STRING: b.readString(&v.text); break;
        case OP_JSON: {
            JsonString js("x", 1);
            CHECK(b.readJsonString(&js) == &js);
            if (js.len > 0) {
                CHECK(reinterpret_cast<const uint8_t*>(js.str) >= b.at(0) &&
                      reinterpret_cast<const uint8_t*>(js.str) + js.len <= b.at(0) + b.size());
            }
            v.text.assign(js.str, js.len);
            break;
        }
        case OP_FLOAT: v.bits = FloatBits(b.readFloat()); break;
        case OP_COORD: v.bits = FloatBits(b.readCoord()); break;
        case OP_PATH: v.bits = FloatBits(b.readPath(pathK)); break;
        case OP_FLOAT1000: v.bits = FloatBits(b.readFloat1000()); break;
    }
    CHECK(b.getRpos() >= before && static_cast<size_t>(b.getRpos()) <= b.size());
    if (b.getRpos() == before) {
        CHECK(v.bits == 0 && v.text.empty());
        return false;
    }
    if (op == OP_PATH) ++pathK;
    return true;
}

void WriteOp(ByteBuffer& w, int op, int pathK, const Value& v) {
    float f;
    uint32_t fb = static_cast<uint32_t>(v.bits);
    std::memcpy(&f, &fb, sizeof(f));
    bool ok = true;
    switch (op) {
        case OP_BYTE: ok = w.writeByte(static_cast<uint8_t>(v.bits)); break;
        case OP_SHORT: ok = w.writeShort(static_cast<int16_t>(v.bits)); break;
        case OP_USHORT: ok = w.writeUShort(static_cast<uint16_t>(v.bits)); break;
        case OP_INT: ok = w.writeInt(static_cast<int32_t>(v.bits)); break;
        case OP_UINT: ok = w.writeUInt(static_cast<uint32_t>(v.bits)); break;
        case OP_INT64: ok = w.writeInt64(static_cast<int64_t>(v.bits)); break;
        case OP_UINT64: ok = w.writeUInt64(v.bits); break;
        case OP_PBC_UINT64: ok = w.pbcWriteUInt64(v.bits); break;
        case OP_SIGN_BIT: ok = w.pbcWriteInt64WithSignBit(static_cast<int64_t>(v.bits)); break;
        case OP_STRING:
        case OP_JSON: {
            JsonString js(v.text.data(), v.text.size());
            ok = w.writeJsonString(&js);
            break;
        }
        case OP_FLOAT: ok = w.writeFloat(f); break;
        // Scaled forms do not round-trip exactly (a tenth is no binary fraction); they are checked for failure
        // semantics only.
        case OP_COORD:
        case OP_PATH:
        case OP_FLOAT1000: return;
    }
    (void)pathK;
    CHECK(ok);
}

bool Exact(int op, bool pbc, const uint8_t* consumed, int n) {
    switch (op) {
        case OP_BYTE:
        case OP_FLOAT: return true;
        case OP_SHORT: case OP_USHORT: case OP_INT: case OP_UINT: return !pbc;
        case OP_INT64: case OP_UINT64: return !pbc || CanonicalVarint(consumed, n);
        case OP_PBC_UINT64: return CanonicalVarint(consumed, n);
        // Minus zero (raw 1) reads as 0 and is written back as 00.
        case OP_SIGN_BIT: return CanonicalVarint(consumed, n) && !(n == 1 && consumed[0] == 1);
        case OP_STRING:
        case OP_JSON: {
            int head = 1;
            while (head < n && (consumed[head - 1] & 0x80)) ++head;
            return CanonicalVarint(consumed, head);
        }
        default: return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Failure reports go to the log and debug dumps to standard output; keep the fuzzer's own output readable.
    log_service::instance()->set_level(NONE);
    if (!freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    size_t nOps = data[0] % 48;
    if (size < 1 + nOps) return 0;
    const uint8_t* ops = data + 1;
    const uint8_t* body = data + 1 + nOps;
    size_t bodySize = size - 1 - nOps;

    Body in;
    in.Append(body, bodySize);
    in.fit();
    Body out;
    bool pbc = false;
    int pathK = 1;
    std::vector<int> done;
    std::vector<Value> values;
    for (size_t i = 0; i < nOps; ++i) {
        int op = ops[i] % OP_COUNT;
        if (op == OP_TOGGLE_MODE) {
            pbc = !pbc;
            in.setOpt(pbc, false);
            out.setOpt(pbc, false);
            done.push_back(op);
            values.push_back(Value());
            continue;
        }
        int before = in.getRpos();
        int outBefore = out.getWpos();
        Value v;
        if (!ReadOp(in, op, pathK, v)) break;
        WriteOp(out, op, pathK, v);
        int n = in.getRpos() - before;
        if (Exact(op, pbc, in.at(before), n)) {
            CHECK(out.getWpos() - outBefore == n);
            CHECK(std::memcmp(in.at(before), out.at(outBefore), n) == 0);
        }
        done.push_back(op);
        values.push_back(v);
    }

    // The rewritten buffer reads back to the same values (scaled forms were not rewritten).
    Body& back = out;
    back.setRpos(0);
    back.setOpt(false, false);
    int k = 1;
    for (size_t i = 0; i < done.size(); ++i) {
        int op = done[i];
        if (op == OP_TOGGLE_MODE) {
            back.setOpt(!back.isPBC(), false);
            continue;
        }
        if (op == OP_COORD || op == OP_PATH || op == OP_FLOAT1000) continue;
        Value v;
        CHECK(ReadOp(back, op, k, v));
        CHECK(v == values[i]);
    }
    return 0;
}
