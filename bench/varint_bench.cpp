// Varint throughput of the value encodings against libprotobuf's coded streams on the same values in the same
// run (unsigned and signed: our sign-and-magnitude form against protobuf's zigzag, both one varint per value),
// plus ByteBuffer cost per field and packet create / clone / release rates.
// Ratio = items_per_second of a PBBase case / items_per_second of the matching Protobuf case.
#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench_main.h"
#include "net/Packet.h"
#include "util/BinBufAlloc.h"
#include "util/ByteBuffer.h"
#include "util/LogService.h"
#include "util/PBBase.h"

namespace {

using google::protobuf::internal::WireFormatLite;
namespace pio = google::protobuf::io;

// Two set sizes: 4096 values repeat often enough for the branch predictor to learn their lengths; 65536 do not.
const int kValues = 1 << 16;

// Equal shares of values taking 1, 2, 5 and 10 bytes as unsigned varints, in random order.
const std::vector<uint64_t>& UnsignedMix() {
    // Built once, on the first call, from a fixed seed, so every run and every case sees the same
    // values. Values under 128 fit the seven payload bits of one byte. 128 to 16383 need eight to
    // fourteen bits, so two bytes. 2^28 to 2^32-1 need 29 to 32 bits, so five bytes. Setting bit
    // 63 makes 64 bits, and nine bytes carry only 63 of them, so ten bytes.
    static const std::vector<uint64_t> values = [] {
        std::mt19937_64 rng(42);
        std::vector<uint64_t> v;
        for (int i = 0; i < kValues; ++i) {
            switch (rng() % 4) {
                case 0: v.push_back(rng() % 128); break;
                case 1: v.push_back(128 + rng() % (16384 - 128)); break;
                case 2: v.push_back((uint64_t(1) << 28) + rng() % ((uint64_t(1) << 32) - (uint64_t(1) << 28))); break;
                default: v.push_back((uint64_t(1) << 63) | rng()); break;
            }
        }
        return v;
    }();
    return values;
}

// Signed values whose encoded forms take 1, 2, 5 and 10 bytes.
const std::vector<int64_t>& SignedMix() {
    // Also seeded and built once. As zigzag numbers the magnitudes map like this: up to 63 becomes
    // at most 126, one byte; 64 to 8191 stays under 16384, two bytes; 2^27 up to just under 2^31
    // becomes 2^28 to under 2^32, five bytes; 2^62 up to just under 2^63 becomes at least 2^63,
    // ten bytes.
    static const std::vector<int64_t> values = [] {
        std::mt19937_64 rng(7);
        std::vector<int64_t> v;
        for (int i = 0; i < kValues; ++i) {
            int64_t m;
            switch (rng() % 4) {
                case 0: m = rng() % 64; break;
                case 1: m = 64 + rng() % (8192 - 64); break;
                case 2: m = (int64_t(1) << 27) + rng() % (int64_t(1) << 30); break;
                default: m = (int64_t(1) << 62) + static_cast<int64_t>(rng() >> 2); break;
            }
            // m is at most 2^63-1, so negating it never overflows.
            v.push_back((rng() & 1) ? -m : m);
        }
        return v;
    }();
    return values;
}

// Constructed during static initialisation, before any case runs. It sets the log service to NONE
// so logging from the code being measured stays out of the report.
struct Quiet {
    Quiet() { log_service::instance()->set_level(NONE); }
} g_quiet;

// ---- varints: state.range(0) values of the mix -----------------------------------------------------------

// The first n values of the mix, as the signed benches see them.
int64_t MixValue(int i, bool signedMix) {
    // The unsigned ten-byte values turn negative under the cast. Every comparison applies the same
    // cast on both sides, so equality still holds.
    return signedMix ? SignedMix()[i] : static_cast<int64_t>(UnsignedMix()[i]);
}

// Sums wrap (unsigned): the mix's large values overflow a signed sum, and only equality is checked.
uint64_t MixSum(int n, bool signedMix) {
    uint64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += static_cast<uint64_t>(MixValue(i, signedMix));
    return sum;
}

// Every timed body runs once before timing and is checked, and its last timed result is checked after: a
// wrong encoder or decoder fails the run instead of reporting a rate.
bool PBBaseHolds(CBinBuf& buf, int n, bool signBit) {
    // A non-positive byte count fails at once. Otherwise pos would not advance and every later
    // value would be read from the wrong offset.
    int pos = 0;
    for (int i = 0; i < n; ++i) {
        int64_t v;
        const int used = PBBase::pbc_decode_int64(buf, pos, v, signBit);
        if (used <= 0 || v != MixValue(i, signBit)) return false;
        pos += used;
    }
    return true;
}

// The stream is bounded to size bytes, and the last check rejects trailing bytes that no value
// consumed.
bool ProtobufHolds(const std::vector<uint8_t>& bytes, int size, int n, bool zigzag) {
    pio::CodedInputStream coded(bytes.data(), size);
    for (int i = 0; i < n; ++i) {
        uint64_t v;
        if (!coded.ReadVarint64(&v)) return false;
        const int64_t got = zigzag ? WireFormatLite::ZigZagDecode64(v) : static_cast<int64_t>(v);
        if (got != MixValue(i, zigzag)) return false;
    }
    return coded.CurrentPosition() == size;
}

// Each encode call writes at pos and returns its byte count. The running pos is therefore the
// total encoded length, and each call overwrites the same region from offset 0.
int PBBaseEncode(CBinBuf& buf, int n, bool signBit) {
    int pos = 0;
    if (signBit) {
        for (int i = 0; i < n; ++i) pos += PBBase::pbc_encode64_ex(buf, SignedMix()[i], pos, true);
    } else {
        for (int i = 0; i < n; ++i) pos += PBBase::pbc_encode64(UnsignedMix()[i], buf, pos);
    }
    return pos;
}

// The array stream writes straight into the caller's preallocated vector, so nothing is allocated
// per value. ByteCount covers every byte written so far.
int ProtobufEncode(std::vector<uint8_t>& out, int n, bool zigzag) {
    pio::ArrayOutputStream array(out.data(), static_cast<int>(out.size()));
    pio::CodedOutputStream coded(&array);
    if (zigzag) {
        for (int i = 0; i < n; ++i) coded.WriteVarint64(WireFormatLite::ZigZagEncode64(SignedMix()[i]));
    } else {
        for (int i = 0; i < n; ++i) coded.WriteVarint64(UnsignedMix()[i]);
    }
    return static_cast<int>(coded.ByteCount());
}

// The buffer is sized for all kValues values at the maximum varint length, so both registered
// sizes fit. Items are values, so 4096 values over 1000 iterations report 4,096,000 items.
void PBBase_Encode(benchmark::State& state, bool signBit) {
    const int n = static_cast<int>(state.range(0));
    CBinBufAlloc buf;
    buf.InitAlloc(kValues * PBBase::PB_MAX_VARINT_BYTES);
    buf.SetWritable(true);
    PBBaseEncode(buf, n, signBit);
    if (!PBBaseHolds(buf, n, signBit)) return state.SkipWithError("encoded values do not decode back");
    for (auto _ : state) benchmark::DoNotOptimize(PBBaseEncode(buf, n, signBit));
    if (!PBBaseHolds(buf, n, signBit)) state.SkipWithError("last encoding does not decode back");
    state.SetItemsProcessed(state.iterations() * n);
}

// size keeps the length from the final timed call, so the check after the loop tests that call's
// output.
void Protobuf_Encode(benchmark::State& state, bool zigzag) {
    const int n = static_cast<int>(state.range(0));
    std::vector<uint8_t> out(kValues * PBBase::PB_MAX_VARINT_BYTES);
    int size = ProtobufEncode(out, n, zigzag);
    if (!ProtobufHolds(out, size, n, zigzag)) return state.SkipWithError("encoded values do not decode back");
    for (auto _ : state) {
        size = ProtobufEncode(out, n, zigzag);
        benchmark::DoNotOptimize(size);
    }
    if (!ProtobufHolds(out, size, n, zigzag)) state.SkipWithError("last encoding does not decode back");
    state.SetItemsProcessed(state.iterations() * n);
}

void PBBase_EncodeUnsigned(benchmark::State& state) {
    PBBase_Encode(state, false);
}
void Protobuf_EncodeUnsigned(benchmark::State& state) {
    Protobuf_Encode(state, false);
}
void PBBase_EncodeSigned(benchmark::State& state) {
    PBBase_Encode(state, true);
}
void Protobuf_EncodeSigned(benchmark::State& state) {
    Protobuf_Encode(state, true);
}

// Decode results are not checked inside the timed loop. Summing them keeps every decoded value
// live, and the sum is compared with MixSum after timing.
uint64_t PBBaseDecodeSum(CBinBuf& buf, int n, bool signBit) {
    int pos = 0;
    uint64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        int64_t v;
        pos += PBBase::pbc_decode_int64(buf, pos, v, signBit);
        sum += static_cast<uint64_t>(v);
    }
    return sum;
}

// A failed ReadVarint64 is ignored here. The sum check after timing catches it.
uint64_t ProtobufDecodeSum(const std::vector<uint8_t>& bytes, int n, bool zigzag) {
    pio::CodedInputStream coded(bytes.data(), static_cast<int>(bytes.size()));
    uint64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        uint64_t v;
        coded.ReadVarint64(&v);
        sum += zigzag ? static_cast<uint64_t>(WireFormatLite::ZigZagDecode64(v)) : v;
    }
    return sum;
}

// Sign-and-magnitude and zigzag give the same lengths for the same magnitudes, so both decoders read the
// same number of bytes per value.
void PBBase_Decode(benchmark::State& state, bool signBit) {
    // All kValues values are encoded and only the first n are decoded. The 4096 case therefore
    // reads a prefix of the same bytes the 65536 case reads.
    const int n = static_cast<int>(state.range(0));
    VEC_BYTE vec;
    CBinBufVecByte buf;
    buf.InitVecByte(&vec, false);
    buf.SetWritable(true);
    PBBaseEncode(buf, kValues, signBit);
    if (!PBBaseHolds(buf, n, signBit)) return state.SkipWithError("decoded values differ from the mix");
    const uint64_t expected = MixSum(n, signBit);
    uint64_t sum = 0;
    for (auto _ : state) {
        sum = PBBaseDecodeSum(buf, n, signBit);
        benchmark::DoNotOptimize(sum);
    }
    if (sum != expected) state.SkipWithError("last decode differs from the mix");
    state.SetItemsProcessed(state.iterations() * n);
}

void Protobuf_Decode(benchmark::State& state, bool zigzag) {
    const int n = static_cast<int>(state.range(0));
    std::vector<uint8_t> bytes(kValues * PBBase::PB_MAX_VARINT_BYTES);
    // The vector is shrunk to the encoded length, so ProtobufHolds' end-position test compares
    // against the real byte count, not the allocation.
    bytes.resize(static_cast<size_t>(ProtobufEncode(bytes, kValues, zigzag)));
    // All kValues values are checked here, while the timed loop decodes only the first n.
    if (!ProtobufHolds(bytes, static_cast<int>(bytes.size()), kValues, zigzag))
        return state.SkipWithError("decoded values differ from the mix");
    const uint64_t expected = MixSum(n, zigzag);
    uint64_t sum = 0;
    for (auto _ : state) {
        sum = ProtobufDecodeSum(bytes, n, zigzag);
        benchmark::DoNotOptimize(sum);
    }
    if (sum != expected) state.SkipWithError("last decode differs from the mix");
    state.SetItemsProcessed(state.iterations() * n);
}

void PBBase_DecodeUnsigned(benchmark::State& state) { PBBase_Decode(state, false); }
void Protobuf_DecodeUnsigned(benchmark::State& state) { Protobuf_Decode(state, false); }
void PBBase_DecodeSigned(benchmark::State& state) { PBBase_Decode(state, true); }
void Protobuf_DecodeSigned(benchmark::State& state) { Protobuf_Decode(state, true); }

// Each PBBase case is registered with the same two arguments as its Protobuf partner, so their
// rates divide into the ratio at equal set sizes.
BENCHMARK(PBBase_EncodeUnsigned)->Arg(4096)->Arg(kValues);
BENCHMARK(Protobuf_EncodeUnsigned)->Arg(4096)->Arg(kValues);
BENCHMARK(PBBase_DecodeUnsigned)->Arg(4096)->Arg(kValues);
BENCHMARK(Protobuf_DecodeUnsigned)->Arg(4096)->Arg(kValues);
BENCHMARK(PBBase_EncodeSigned)->Arg(4096)->Arg(kValues);
BENCHMARK(Protobuf_EncodeSigned)->Arg(4096)->Arg(kValues);
BENCHMARK(PBBase_DecodeSigned)->Arg(4096)->Arg(kValues);
BENCHMARK(Protobuf_DecodeSigned)->Arg(4096)->Arg(kValues);

// ---- ByteBuffer fields -------------------------------------------------------------------------------------

// Eight fields a round: the integer, float, coordinate and string shapes of a typical message.
const int kFieldsPerRound = 8;

// Eight writes, matching kFieldsPerRound. ByteBuffer_ReadFields reads them back in this exact
// order, so a change here must be made in three places.
void WriteRound(ByteBuffer& b, int i) {
    b.writeInt(i);
    b.writeUInt(static_cast<uint32_t>(i) * 977u);
    b.writeShort(static_cast<int16_t>(-i));
    b.writeUInt64(static_cast<uint64_t>(i) << 33);
    b.writeFloat(1.5f);
    b.writeCoord(123.4f);
    b.writeByte(7);
    b.writeString("name");
}

void ByteBuffer_WriteFields(benchmark::State& state) {
    // Argument 1 selects the pbc form through clear and setOpt, argument 0 the raw form. The label
    // tells the two apart in the report.
    bool pbc = state.range(0) != 0;
    ByteBuffer b(64 * 1024);
    for (auto _ : state) {
        // The buffer is reset at the start of each iteration, so every iteration writes the same
        // 256 rounds from an empty buffer.
        b.clear(pbc, false);
        for (int i = 0; i < 256; ++i) WriteRound(b, i);
        benchmark::DoNotOptimize(b.getWpos());
    }
    state.SetItemsProcessed(state.iterations() * 256 * kFieldsPerRound);
    state.SetLabel(pbc ? "pbc" : "raw");
}
BENCHMARK(ByteBuffer_WriteFields)->Arg(0)->Arg(1);

void ByteBuffer_ReadFields(benchmark::State& state) {
    bool pbc = state.range(0) != 0;
    ByteBuffer b(64 * 1024);
    // Filled once, untimed, in the chosen form. Each iteration only rewinds the read position.
    b.setOpt(pbc, false);
    for (int i = 0; i < 256; ++i) WriteRound(b, i);
    std::string text;
    for (auto _ : state) {
        b.setRpos(0);
        uint64_t sum = 0;
        for (int i = 0; i < 256; ++i) {
            sum += static_cast<uint64_t>(b.readInt());
            sum += b.readUInt();
            sum += static_cast<uint64_t>(b.readShort());
            sum += b.readUInt64();
            // The float and the coordinate are truncated to integers so they can join the sum that
            // keeps the reads live.
            sum += static_cast<uint64_t>(static_cast<int64_t>(b.readFloat()));
            sum += static_cast<uint64_t>(static_cast<int64_t>(b.readCoord()));
            sum += static_cast<uint64_t>(b.readByte());
            // readString fills text and returns a C string; its length is added to the sum.
            sum += std::strlen(b.readString(&text));
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 256 * kFieldsPerRound);
    state.SetLabel(pbc ? "pbc" : "raw");
}
BENCHMARK(ByteBuffer_ReadFields)->Arg(0)->Arg(1);

// ---- packets -----------------------------------------------------------------------------------------------

void Packet_CreateRelease(benchmark::State& state) {
    for (auto _ : state) {
        // Each iteration makes one packet, writes one field and releases it through decRef. The
        // rate therefore covers creation plus release through the reference count.
        Packet* p = new Packet(1, uint16_t(0), uint16_t(1500), size_t(64));
        p->writeInt(1);
        p->decRef();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Packet_CreateRelease);

void Packet_CloneRelease(benchmark::State& state) {
    // The source holds 16 ints, so every clone copies a non-empty body. The source is released
    // once, after timing.
    Packet* src = new Packet(1, uint16_t(0), uint16_t(1500), size_t(64));
    for (int i = 0; i < 16; ++i) src->writeInt(i);
    for (auto _ : state) {
        Packet* c = src->clonePacket();
        c->decRef();
    }
    src->decRef();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Packet_CloneRelease);

void Packet_IncDecRef(benchmark::State& state) {
    Packet* p = new Packet(1);
    // Each iteration leaves the count where it started. The decRef after the loop releases the
    // packet made before it.
    for (auto _ : state) {
        p->incRef();
        p->decRef();
    }
    p->decRef();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Packet_IncDecRef);

}  // namespace

CLUSTER_BENCH_MAIN()
