// Binary buffers: per-kind behaviour of the shared operations, growth, and the overflow cases.
// IF_NOT reports are read back from a real main log so that the reported condition texts are checked too.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "util/BinBufAlloc.h"
#include "util/BinBufFixed.h"
#include "util/BinBufVecByte.h"
#include "util/LogService.h"

namespace {

// The order indexes both KIND_NAME and each OpCase's expect array, so all three must list the
// kinds in the same order.
enum Kind { ALLOC, FIXED, VEC, KIND_COUNT };
const char* const KIND_NAME[KIND_COUNT] = {"CBinBufAlloc", "CBinBufFixed", "CBinBufVecByte"};

// A buffer of one kind with its backing memory, filled with 1, 2, 3 ... and writable.
struct Store {
    // Backing memory for the FIXED kind, so makeStore may ask FIXED for at most 64 bytes.
    unsigned char fixedMem[64] = {0};
    std::unique_ptr<VEC_BYTE> vec;
    // Declared after vec and fixedMem, so it is destroyed first and never outlives the memory it
    // points into.
    std::unique_ptr<CBinBuf> buf;
};

// ALLOC allocates its own memory, FIXED points at fixedMem and VEC wraps a vector of `size` zeros.
// SetWritable comes before the fill because a new buffer refuses writes. Byte i holds i + 1, so 16
// bytes read 1..16. These values stay distinct from growth zeros and from g_data's 9s.
std::unique_ptr<Store> makeStore(Kind kind, int size) {
    std::unique_ptr<Store> s(new Store);
    if (kind == ALLOC) {
        CBinBufAlloc* b = new CBinBufAlloc;
        b->InitAlloc(size);
        s->buf.reset(b);
    } else if (kind == FIXED) {
        CBinBufFixed* b = new CBinBufFixed;
        b->InitFixBuf(s->fixedMem, size, true);
        s->buf.reset(b);
    } else {
        s->vec.reset(new VEC_BYTE(static_cast<size_t>(size)));
        CBinBufVecByte* b = new CBinBufVecByte;
        b->InitVecByte(s->vec.get(), true);
        s->buf.reset(b);
    }
    s->buf->SetWritable(true);
    for (int i = 0; i < size; ++i) s->buf->SetByte(i, static_cast<unsigned char>(i + 1));
    return s;
}

class BinBufTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/binbuf_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // Every test logs to its own fresh directory; takeReports reads the reports back from
        // m_dir/main.1.
        log_service::instance()->init(DEBUG, m_dir + "/main", 1, 1, 0);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // IF_NOT lines written since the last call.
    std::string takeReports() {
        // The whole file is read each time, and only the part past m_read is returned. If the file
        // is shorter than m_read, or does not exist yet, min keeps substr in range and the answer
        // is empty.
        std::ifstream in(m_dir + "/main.1");
        std::stringstream ss;
        ss << in.rdbuf();
        std::string all = ss.str();
        std::string fresh = all.substr(std::min(m_read, all.size()));
        m_read = all.size();
        return fresh;
    }
    // An empty cond demands no IF_NOT line at all. Otherwise the exact text "IF_NOT(cond)  ," must
    // appear, so a different condition that merely contains cond does not count.
    void expectReport(const std::string& cond, const std::string& where) {
        std::string reports = takeReports();
        if (cond.empty())
            EXPECT_EQ(reports.find("IF_NOT("), std::string::npos) << where << ": " << reports;
        else
            EXPECT_NE(reports.find("IF_NOT(" + cond + ")  ,"), std::string::npos) << where << ": " << reports;
    }

    std::string m_dir;
    size_t m_read = 0;
};

// The condition texts the range checks report. The cases below expect GetBytesNoAssert to report
// RANGE_SET too.
const std::string RANGE_GET = "pBuf&&(iBufSize>=0)&&(iPos>=0)&&(iPos<iBufSize)";
const std::string RANGE_SET = "pbData&&pBuf&&(iPos>=0)&&(iLen>=0)&&((iPos+iLen)<=iBufSize)";

struct Expect {
    int result;
    int size;
};

// op answers an int: bool results become 1 or 0, and GetByte answers the byte itself. Each expect
// entry gives that answer and the buffer size afterwards for one kind.
struct OpCase {
    const char* name;
    std::function<int(CBinBuf&)> op;
    Expect expect[KIND_COUNT];  // ALLOC, FIXED, VEC
    std::string report;         // condition text, "" for none
};

// Global so the capture-free lambdas can reach them. The 9s differ from every filled byte, so a
// write shows.
unsigned char g_data[8] = {9, 9, 9, 9, 9, 9, 9, 9};
unsigned char g_out[8];

// Each case runs on a fresh 16-byte store of every kind. For example, "acquire at end" asks for 16
// + 4 = 20 bytes: ALLOC and VEC grow to 20 and answer 1, while FIXED cannot grow and answers 0 at
// 16, with no report. "acquire one past" needs 10 + 7 = 17 and splits the same way. In the wrap
// cases, 16 + 0xFFFFFFF0 and 8 + 0xFFFFFFFF come to 0 and 7 in 32 bits.
TEST_F(BinBufTest, OperationsPerKind) {
    // clang-format off
    const OpCase cases[] = {
        {"acquire at end", [](CBinBuf& b) { return b.AcquireBufForWrite(16, 4); }, {{1, 20}, {0, 16}, {1, 20}}, ""},
        {"acquire past end", [](CBinBuf& b) { return b.AcquireBufForWrite(17, 1); }, {{0, 16}, {0, 16}, {0, 16}},
         "uCurrent<=uBufSizeOld"},
        {"acquire nothing", [](CBinBuf& b) { return b.AcquireBufForWrite(16, 0); }, {{0, 16}, {0, 16}, {0, 16}},
         "uBufSizeWanted>0"},
        {"acquire inside", [](CBinBuf& b) { return b.AcquireBufForWrite(10, 6); }, {{1, 16}, {1, 16}, {1, 16}}, ""},
        {"acquire one past", [](CBinBuf& b) { return b.AcquireBufForWrite(10, 7); }, {{1, 17}, {0, 16}, {1, 17}}, ""},
        // A 32-bit sum would wrap to 0 or 7 and pass as room that is not there.
        {"acquire wrap to 0", [](CBinBuf& b) { return b.AcquireBufForWrite(16, 0xFFFFFFF0u); },
         {{0, 16}, {0, 16}, {0, 16}}, "uBufSizeNeed<=INT_MAX"},
        {"acquire wrap to 7", [](CBinBuf& b) { return b.AcquireBufForWrite(8, 0xFFFFFFFFu); },
         {{0, 16}, {0, 16}, {0, 16}}, "uBufSizeNeed<=INT_MAX"},
        {"acquire past int", [](CBinBuf& b) { return b.AcquireBufForWrite(16, 0x7FFFFFF0u); },
         {{0, 16}, {0, 16}, {0, 16}}, "uBufSizeNeed<=INT_MAX"},
        {"resize smaller", [](CBinBuf& b) { return b.ReSize(8); }, {{1, 16}, {1, 16}, {1, 16}}, ""},
        {"resize same", [](CBinBuf& b) { return b.ReSize(16); }, {{1, 16}, {1, 16}, {1, 16}}, ""},
        {"resize larger", [](CBinBuf& b) { return b.ReSize(20); }, {{1, 20}, {0, 16}, {1, 20}}, ""},
        {"resize zero", [](CBinBuf& b) { return b.ReSize(0); }, {{0, 16}, {0, 16}, {0, 16}}, "iBufSizeNew>0"},
        {"resize negative", [](CBinBuf& b) { return b.ReSize(-3); }, {{0, 16}, {0, 16}, {0, 16}}, "iBufSizeNew>0"},
        {"append zero", [](CBinBuf& b) { return b.AppendSize(0); }, {{1, 16}, {1, 16}, {1, 16}}, ""},
        {"append negative", [](CBinBuf& b) { return b.AppendSize(-1); }, {{0, 16}, {0, 16}, {0, 16}},
         "iBufSizeAdd>=0"},
        {"append 256 MiB", [](CBinBuf& b) { return b.AppendSize(1024 * 1024 * 256); }, {{0, 16}, {0, 16}, {0, 16}},
         "iBufSizeAdd<1024*1024*256"},
        {"get last", [](CBinBuf& b) { return b.GetByte(15); }, {{16, 16}, {16, 16}, {16, 16}}, ""},
        {"get at size", [](CBinBuf& b) { return b.GetByte(16); }, {{0, 16}, {0, 16}, {0, 16}}, RANGE_GET},
        {"get negative", [](CBinBuf& b) { return b.GetByte(-1); }, {{0, 16}, {0, 16}, {0, 16}}, RANGE_GET},
        {"set bytes to end", [](CBinBuf& b) { return b.SetBytes(13, g_data, 3) && b.GetByte(15) == 9; },
         {{1, 16}, {1, 16}, {1, 16}}, ""},
        {"set bytes past end", [](CBinBuf& b) { return b.SetBytes(14, g_data, 3); }, {{0, 16}, {0, 16}, {0, 16}},
         RANGE_SET},
        {"set bytes pos+len overflows", [](CBinBuf& b) { return b.SetBytes(INT_MAX - 1, g_data, 8); },
         {{0, 16}, {0, 16}, {0, 16}}, RANGE_SET},
        {"set bytes negative len", [](CBinBuf& b) { return b.SetBytes(0, g_data, -1); },
         {{0, 16}, {0, 16}, {0, 16}}, RANGE_SET},
        {"set bytes null", [](CBinBuf& b) { return b.SetBytes(0, nullptr, 1); }, {{0, 16}, {0, 16}, {0, 16}},
         RANGE_SET},
        {"set bytes quiet past end", [](CBinBuf& b) { return b.SetBytesNoAssert(14, g_data, 3); },
         {{0, 16}, {0, 16}, {0, 16}}, ""},
        {"set bytes quiet overflows", [](CBinBuf& b) { return b.SetBytesNoAssert(INT_MAX, g_data, 1); },
         {{0, 16}, {0, 16}, {0, 16}}, ""},
        {"get bytes", [](CBinBuf& b) { return b.GetBytesNoAssert(14, g_out, 2) && g_out[0] == 15 && g_out[1] == 16; },
         {{1, 16}, {1, 16}, {1, 16}}, ""},
        {"get bytes past end", [](CBinBuf& b) { return b.GetBytesNoAssert(14, g_out, 3); },
         {{0, 16}, {0, 16}, {0, 16}}, RANGE_SET},
        {"get bytes overflows", [](CBinBuf& b) { return b.GetBytesNoAssert(8, g_out, INT_MAX); },
         {{0, 16}, {0, 16}, {0, 16}}, RANGE_SET},
    };
    // clang-format on
    for (const OpCase& c : cases) {
        for (int k = 0; k < KIND_COUNT; ++k) {
            std::string where = std::string(KIND_NAME[k]) + ": " + c.name;
            std::unique_ptr<Store> s = makeStore(static_cast<Kind>(k), 16);
            // Discards what makeStore logged, so only the operation's own reports are checked.
            takeReports();
            EXPECT_EQ(c.op(*s->buf), c.expect[k].result) << where;
            EXPECT_EQ(s->buf->GetBufSize(), c.expect[k].size) << where;
            expectReport(c.report, where);
            // Bytes before the written range stay; bytes added by growth are zero.
            const unsigned char* p = s->buf->GetBinBuffer();
            // Only bytes 0..12 are checked, since the set-bytes cases write from byte 13. Bytes
            // from 16 up exist only after growth and must be zero.
            for (int i = 0; i < 13; ++i) ASSERT_EQ(p[i], i + 1) << where << " byte " << i;
            for (int i = 16; i < s->buf->GetBufSize(); ++i) ASSERT_EQ(p[i], 0) << where << " byte " << i;
        }
    }
}

// Once writes are turned off, every write is refused with an m_bWritable report, even the quiet
// SetBytesNoAssert. Reads still work.
TEST_F(BinBufTest, NewBufferIsReadOnly) {
    for (int k = 0; k < KIND_COUNT; ++k) {
        std::unique_ptr<Store> s = makeStore(static_cast<Kind>(k), 16);
        s->buf->SetWritable(false);
        takeReports();
        EXPECT_FALSE(s->buf->SetByte(0, 7)) << KIND_NAME[k];
        expectReport("m_bWritable", KIND_NAME[k]);
        EXPECT_FALSE(s->buf->SetBytes(0, g_data, 1)) << KIND_NAME[k];
        expectReport("m_bWritable", KIND_NAME[k]);
        EXPECT_FALSE(s->buf->SetBytesNoAssert(0, g_data, 1)) << KIND_NAME[k];
        expectReport("m_bWritable", KIND_NAME[k]);
        EXPECT_EQ(s->buf->GetByte(0), 1) << KIND_NAME[k];
        EXPECT_TRUE(s->buf->GetBytesNoAssert(0, g_out, 2)) << KIND_NAME[k];
        EXPECT_EQ(g_out[1], 2) << KIND_NAME[k];
    }
    // InitAlloc alone does not make a buffer writable.
    CBinBufAlloc fresh;
    fresh.InitAlloc(4);
    EXPECT_FALSE(fresh.SetByte(0, 1));
}

// Default-constructed buffers have no storage and size 0, and growing by zero succeeds on each of
// them.
TEST_F(BinBufTest, EmptyStores) {
    CBinBufAlloc alloc;
    CBinBufFixed fixed;
    CBinBufVecByte vecNone;
    for (CBinBuf* b :
         {static_cast<CBinBuf*>(&alloc), static_cast<CBinBuf*>(&fixed), static_cast<CBinBuf*>(&vecNone)}) {
        EXPECT_EQ(b->GetBinBuffer(), nullptr);
        EXPECT_EQ(b->GetBufSize(), 0);
        EXPECT_TRUE(b->AppendSize(0));
        b->ZeroBinBuf();
    }
    takeReports();
    // Growth fails with a report when there is nothing to grow into: a fixed buffer with no
    // memory, or a vector buffer with no vector.
    EXPECT_FALSE(fixed.AppendSize(1));
    expectReport("m_pBufferUser", "unattached fixed");
    EXPECT_FALSE(vecNone.AppendSize(1));
    expectReport("m_pVecByte", "no vector");
    EXPECT_EQ(vecNone.GetByte(0), 0);
    expectReport(RANGE_GET, "no vector");

    EXPECT_TRUE(alloc.AppendSize(4));
    EXPECT_EQ(alloc.GetBufSize(), 4);

    VEC_BYTE empty;
    CBinBufVecByte vec;
    vec.InitVecByte(&empty, true);
    EXPECT_EQ(vec.GetBinBuffer(), nullptr);
    EXPECT_EQ(vec.GetBufSize(), 0);
    // Growth goes into the wrapped vector itself, which becomes four zeros, and the buffer then
    // points at its data.
    EXPECT_TRUE(vec.AppendSize(4));
    EXPECT_EQ(empty, VEC_BYTE(4, 0));
    EXPECT_EQ(vec.GetBinBuffer(), empty.data());
}

TEST_F(BinBufTest, AllocGrowthKeepsBytesAndZeroesTail) {
    CBinBufAlloc b;
    b.InitAlloc(16);
    b.SetWritable(true);
    for (int i = 0; i < 16; ++i) b.SetByte(i, 0xA5);
    // Large enough that the allocator moves the block.
    ASSERT_TRUE(b.AcquireBufForWrite(16, 1 << 20));
    // 16 + 1048576 = 1048592 bytes. The 4093 stride samples the tail and may skip the last byte,
    // so that byte is checked separately.
    ASSERT_EQ(b.GetBufSize(), 16 + (1 << 20));
    for (int i = 0; i < 16; ++i) ASSERT_EQ(b.GetByte(i), 0xA5);
    for (int i = 16; i < b.GetBufSize(); i += 4093) ASSERT_EQ(b.GetByte(i), 0);
    EXPECT_EQ(b.GetByte(b.GetBufSize() - 1), 0);
    b.ZeroBinBuf();
    EXPECT_EQ(b.GetByte(0), 0);
}

TEST_F(BinBufTest, InitAllocLimits) {
    CBinBufAlloc b;
    b.InitAlloc(8);
    takeReports();
    // A zero size is refused and keeps the previous 8 bytes. The 256 MiB size below is refused
    // too, but it leaves the buffer empty. A later valid size works again.
    b.InitAlloc(0);
    expectReport("iBufSize>0", "InitAlloc(0)");
    EXPECT_EQ(b.GetBufSize(), 8);
    EXPECT_NE(b.GetBinBuffer(), nullptr);
    b.InitAlloc(1024 * 1024 * 256);
    expectReport("iBufSize<1024*1024*256", "InitAlloc(256 MiB)");
    EXPECT_EQ(b.GetBufSize(), 0);
    EXPECT_EQ(b.GetBinBuffer(), nullptr);
    b.InitAlloc(3);
    EXPECT_EQ(b.GetBufSize(), 3);
}

// The non-virtual peek must answer what the virtual operations answer after every change of the store,
// including growth that moves it, a vector resized by its owner and a failed InitAlloc that empties it.
TEST_F(BinBufTest, PeekStoreFollowsEveryChange) {
    auto expectSame = [](CBinBuf& b, const char* when) {
        SCOPED_TRACE(when);
        // Both outputs start at values PeekStore must overwrite, so a call that answers true
        // without setting them fails the comparison.
        unsigned char* p = reinterpret_cast<unsigned char*>(&b);  // anything but the answer
        int n = -1;
        ASSERT_TRUE(b.PeekStore(p, n));
        EXPECT_EQ(p, b.GetBinBuffer());
        EXPECT_EQ(n, b.GetBufSize());
    };
    CBinBufAlloc alloc;
    expectSame(alloc, "alloc, empty");
    alloc.InitAlloc(16);
    expectSame(alloc, "alloc, 16");
    ASSERT_TRUE(alloc.AcquireBufForWrite(16, 1 << 20));
    expectSame(alloc, "alloc, moved by growth");
    alloc.InitAlloc(1024 * 1024 * 256);
    expectSame(alloc, "alloc, emptied by a refused size");
    ASSERT_TRUE(alloc.AppendSize(3));
    expectSame(alloc, "alloc, grown from empty");

    unsigned char mem[8];
    CBinBufFixed fixed;
    expectSame(fixed, "fixed, unattached");
    fixed.InitFixBuf(mem, sizeof(mem), true);
    expectSame(fixed, "fixed, attached");

    CBinBufVecByte vec;
    expectSame(vec, "vector, none");
    VEC_BYTE bytes;
    vec.InitVecByte(&bytes, false);
    expectSame(vec, "vector, empty");
    ASSERT_TRUE(vec.AppendSize(4));
    expectSame(vec, "vector, grown");
    // The vector is resized directly, not through the buffer, which may move its data; the peek
    // must still match.
    bytes.resize(1 << 20);
    expectSame(vec, "vector, resized by its owner");
    takeReports();
}

TEST_F(BinBufTest, FixedNearIntMaxRefusesWithoutOverflow) {
    // A claimed size close to INT_MAX over a small array: any wrapped check would write past the array.
    unsigned char mem[16] = {0};
    CBinBufFixed b;
    // The buffer claims INT_MAX bytes over 16 real ones. AppendSize(1) would need INT_MAX + 1 and
    // hits the growth limit. SetBytes at INT_MAX - 1 with 2 bytes sums to INT_MAX + 1 in int and
    // must be caught by the range check.
    b.InitFixBuf(mem, INT_MAX, false);
    b.SetWritable(true);
    takeReports();
    EXPECT_FALSE(b.AppendSize(1));
    expectReport("iSizeNew<1024*1024*256", "grow at INT_MAX");
    EXPECT_FALSE(b.AcquireBufForWrite(INT_MAX, 1));
    EXPECT_FALSE(b.SetBytes(INT_MAX - 1, g_data, 2));
    expectReport(RANGE_SET, "set across INT_MAX");
    EXPECT_EQ(b.GetBufSize(), INT_MAX);

    CBinBufFixed none;
    takeReports();
    // Null memory and a zero size are each refused with a report, and the buffer stays at size 0.
    none.InitFixBuf(nullptr, 4, true);
    expectReport("buffer", "null memory");
    none.InitFixBuf(mem, 0, true);
    expectReport("iBufSize>0", "zero size");
    EXPECT_EQ(none.GetBufSize(), 0);
}

TEST_F(BinBufTest, SetByteOutsideStoreStopsTheProcess) {
    std::unique_ptr<Store> s = makeStore(ALLOC, 4);
    takeReports();
    // SetByte past the end stops the process instead of answering false. EXPECT_DEATH runs it in a
    // child, so the child's report shows up in the log file, which reads it back with the
    // RANGE_GET text.
    EXPECT_DEATH(s->buf->SetByte(4, 1), "");
    // The dying process wrote its report to the shared log file.
    expectReport(RANGE_GET, "SetByte(4) on 4 bytes");
}

}  // namespace
