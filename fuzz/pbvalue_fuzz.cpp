// The value decoders on arbitrary bytes, through a read-only view of exactly the input (so any read past it is an
// AddressSanitizer error). Failures must leave the outputs zero; a canonical encoding must re-encode to the same
// bytes; the input taken as values must survive encode + decode.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "util/BinBufFixed.h"
#include "util/BinBufVecByte.h"
#include "util/LogService.h"
#include "util/PBBase.h"

using namespace PBBase;

namespace {

struct Writer {
    VEC_BYTE vec;
    CBinBufVecByte buf;
    Writer() {
        buf.InitVecByte(&vec, false);
        buf.SetWritable(true);
    }
};

// A varint of n bytes is canonical when it has no redundant high zero group.
bool Canonical(const uint8_t* p, int n) { return n == 1 || p[n - 1] != 0; }

void CheckVarints(CBinBuf& in, const uint8_t* data, int size, int pos) {
    int64_t u = 123;
    int r = pbc_decode_int64(in, pos, u, false);
    if (r <= 0) {
        CHECK(u == 0);
        CHECK(r == -2 || r == -3 || r == PBERR_NO_MORE_DATA);
    } else {
        CHECK(r <= PB_MAX_VARINT_BYTES && pos + r <= size);
        Writer w;
        CHECK(pbc_encode64(static_cast<uint64_t>(u), w.buf, 0) > 0);
        if (Canonical(data + pos, r)) CHECK(w.vec == VEC_BYTE(data + pos, data + pos + r));
    }
    int64_t s = 123;
    r = pbc_decode_int64(in, pos, s, true);
    if (r <= 0) {
        CHECK(s == 0 && r == PBERR_NO_MORE_DATA);
    } else {
        CHECK(r <= PB_MAX_VARINT_BYTES && pos + r <= size);
        Writer w;
        CHECK(pbc_encode64_ex(w.buf, s, 0, true) > 0);
        bool minusZero = r == 1 && data[pos] == 1;
        if (Canonical(data + pos, r) && !minusZero) CHECK(w.vec == VEC_BYTE(data + pos, data + pos + r));
    }
}

void CheckString(CBinBuf& in, const uint8_t* data, int size, int pos) {
    const char* text = "x";
    int len = 7;
    int r = pbc_decode_string(in, pos, text, len);
    if (r <= 0) {
        CHECK(len == 0 && text && text[0] == '\0');
        return;
    }
    CHECK(pos + r <= size && len >= 0 && len < r);
    if (len > 0) CHECK(reinterpret_cast<const uint8_t*>(text) == data + pos + r - len);
    Writer w;
    CHECK(pbc_encode_string(w.buf, 0, reinterpret_cast<const unsigned char*>(text), len) == static_cast<int>(w.vec.size()));
    if (Canonical(data + pos, r - len)) CHECK(w.vec == VEC_BYTE(data + pos, data + pos + r));
}

void CheckFloatsAndPaths(CBinBuf& in, int size, int pos) {
    float f = 1;
    int r = pbc_decode_float(in, pos, f);
    CHECK(r == 4 ? pos + 4 <= size : (r == -1 && f == 0));
    float c = 1;
    r = pbc_decode_coord(in, pos, c);
    CHECK(r > 0 ? c >= 0 : c == 0);
    // A whole path from pos: every accepted point stays representable.
    int lastX = 0, lastY = 0;
    for (int k = 1; pos < size && k < 64; ++k) {
        float v = 1;
        r = pbc_decode_path(in, pos, k, v, lastX, lastY);
        if (r <= 0) {
            CHECK(v == 0);
            break;
        }
        CHECK(v >= 0 && lastX >= 0 && lastY >= 0);
        pos += r;
    }
}

// The first bytes taken as values: each must come back unchanged.
void CheckEncoders(const uint8_t* data, size_t size) {
    for (size_t off = 0; off + 8 <= size && off < 64; off += 8) {
        uint64_t u;
        std::memcpy(&u, data + off, 8);
        Writer w;
        int n = pbc_encode64(u, w.buf, 0);
        CHECK(n > 0 && n <= PB_MAX_VARINT_BYTES && static_cast<size_t>(n) == w.vec.size());
        int64_t back = 0;
        CHECK(pbc_decode_int64(w.buf, 0, back, false) == n && static_cast<uint64_t>(back) == u);

        int64_t s = static_cast<int64_t>(u);
        Writer ws;
        n = pbc_encode64_ex(ws.buf, s, 0, true);
        if (s == INT64_MIN) {
            CHECK(n == PBERR_POSITIVE_NEEDED && ws.vec.empty());
        } else {
            CHECK(n > 0 && pbc_decode_int64(ws.buf, 0, back, true) == n && back == s);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Failure reports go to the log; keep the fuzzer's own output readable.
    log_service::instance()->set_level(NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    // A private copy: the view must reach exactly the input and nothing after it.
    std::vector<uint8_t> copy(data, data + size);
    CBinBufFixed in;
    in.InitFixBuf(copy.data(), static_cast<int>(size), false);
    int isize = static_cast<int>(size);
    for (int pos = 0; pos < isize && pos < 16; ++pos) {
        CheckVarints(in, copy.data(), isize, pos);
        CheckString(in, copy.data(), isize, pos);
        CheckFloatsAndPaths(in, isize, pos);
    }
    int64_t v = 1;
    CHECK(pbc_decode_int64(in, isize, v, false) == PBERR_NO_MORE_DATA && v == 0);
    CheckEncoders(data, size);
    return 0;
}
