/*
 * Tests BodyReader, a bounded cursor over a packet body. Each read either takes a whole field and
 * advances, or fails. A failed read leaves the position and the caller's variable as they were,
 * and every later read fails too. Fixed-size values are little-endian; strings carry a varint
 * length with an optional cap; embedded blocks carry a four-byte length; trailing() reads an
 * optional last field that a sender may leave out. A reader built over a Packet starts at the
 * body, and one built as LOGGED writes its first failure to the log with its name and the packet's
 * details.
 */
#include "net/BodyReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "net/Packet.h"
#include "util/LogService.h"
#include "util/LogTestDir.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Takes a by value so the result is a new vector; the cases use it to put a varint length in front
// of filler bytes.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A body of n bytes 'x'.
Bytes filler(size_t n) {
    return Bytes(n, 'x');
}

TEST(BodyReader, TruncatedOversizedAndExactBodies) {
    struct Case {
        const char* name;
        Bytes body;
        std::function<bool(BodyReader&)> read;
        bool ok;
        size_t consumed;  // position after the read: unchanged by a failed one
    };
    std::string s;
    const uint8_t* data = nullptr;
    size_t n = 0;
    // The read lambdas throw the value away: only whether the reader took the field, and where it
    // left its position, is checked.
    auto u16 = [](BodyReader& r) { uint16_t v = 0; return r.read(v); };
    auto u32 = [](BodyReader& r) { uint32_t v = 0; return r.read(v); };
    auto u64 = [](BodyReader& r) { uint64_t v = 0; return r.read(v); };
    // Builds a reader call for one cap; the call writes into the shared s by reference and keeps
    // its own copy of cap.
    auto text = [&](size_t cap) { return [&s, cap](BodyReader& r) { return r.str(s, cap); }; };
    auto blob = [&](BodyReader& r) { return r.embedded(data, n); };
    // Every failing case expects consumed 0, because the failure comes at the first field. The
    // length bytes 0x82 0x01 read as 2 + 1×128 = 130, so 130 filler bytes after the two length
    // bytes give 132 consumed. A length that needs an eleventh byte, or whose tenth byte adds bits
    // past 64, fails rather than wrapping. For embedded, ff ff ff ff is a negative length, while
    // an empty body counts as no block, not as a failure.
    const Case cases[] = {
        {"u16 exact", {1, 2}, u16, true, 2},
        {"u16 one short", {1}, u16, false, 0},
        {"u32 one short", {1, 2, 3}, u32, false, 0},
        {"u64 one short", filler(7), u64, false, 0},
        {"u64 of an empty body", {}, u64, false, 0},
        {"bytes past the end", filler(4), [](BodyReader& r) { return r.bytes(5) != nullptr; }, false, 0},
        {"skip to the end", filler(4), [](BodyReader& r) { return r.skip(4); }, true, 4},
        {"has more than there is", filler(12), [](BodyReader& r) { return r.has(13); }, false, 0},
        {"empty Str", {0}, text(16), true, 1},
        {"Str", {3, 'a', 'b', 'c', 'z'}, text(16), true, 4},
        {"Str at its cap", {3, 'a', 'b', 'c'}, text(3), true, 4},
        {"Str above its cap", {4, 'a', 'b', 'c', 'd'}, text(3), false, 0},
        {"Str cut short", {5, 'a', 'b'}, text(16), false, 0},
        {"Str of two length bytes", cat({0x82, 0x01}, filler(130)), text(200), true, 132},
        {"Str length that never ends", {0x80}, text(16), false, 0},
        {"Str length of 11 bytes", cat(Bytes(10, 0x80), {0}), text(16), false, 0},
        // Ten length bytes whose last one runs past 64 bits: not a small length that wrapped around.
        {"Str length beyond 64 bits", cat(Bytes(9, 0x80), {0x02, 'a'}), text(16), false, 0},
        {"Str length above the codec's", {0x81, 0x80, 0x80, 0x20}, text(BodyReader::MAX_TEXT), false, 0},
        {"embedded none: body ends", {}, blob, true, 0},
        {"embedded none: n = 0", {0, 0, 0, 0}, blob, true, 4},
        {"embedded", {3, 0, 0, 0, 'a', 'b', 'c'}, blob, true, 7},
        {"embedded cut short", {4, 0, 0, 0, 'a', 'b', 'c'}, blob, false, 0},
        {"embedded negative", {0xff, 0xff, 0xff, 0xff, 'a'}, blob, false, 0},
        {"embedded length cut", {3, 0}, blob, false, 0},
    };
    // Each case gets a new reader. consumed plus remaining must equal the body size, and ok() must
    // match what the call returned.
    for (const Case& c : cases) {
        BodyReader r(c.body.data(), c.body.size());
        EXPECT_EQ(c.read(r), c.ok) << c.name;
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        EXPECT_EQ(r.consumed(), c.consumed) << c.name;
        EXPECT_EQ(r.remaining(), c.body.size() - c.consumed) << c.name;
    }
}

// Traced: 01 02 03 04 give 0x04030201, fe ff give the int16 0xfffe, that is -2, then the bool
// bytes 2 and 0, then a string of length 3.
TEST(BodyReader, ValuesAreLittleEndianAndBoolIsAnyNonZeroByte) {
    const Bytes body = {0x01, 0x02, 0x03, 0x04, 0xfe, 0xff, 2, 0, 3, 'a', 'b', 'c'};
    BodyReader r(body.data(), body.size());
    uint32_t u = 0;
    int16_t i = 0;
    bool yes = false, no = true;
    std::string s;
    ASSERT_TRUE(r.read(u) && r.read(i) && r.read(yes) && r.read(no) && r.str(s));
    EXPECT_EQ(u, 0x04030201u);
    EXPECT_EQ(i, -2);
    EXPECT_TRUE(yes);
    EXPECT_FALSE(no);
    EXPECT_EQ(s, "abc");
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(BodyReader, AFailureStopsEveryLaterRead) {
    // A cut Str in the middle: the U32 behind it would fit, but fields are read in order.
    const Bytes body = {9, 'a', 1, 0, 0, 0};
    BodyReader r(body.data(), body.size());
    std::string s = "kept";
    uint8_t b = 7;
    // Once the string fails, nothing else moves: s, b and t keep their old values, and even
    // skip(0) and trailing() answer false.
    EXPECT_FALSE(r.str(s));
    EXPECT_EQ(s, "kept");
    EXPECT_FALSE(r.read(b));
    EXPECT_EQ(b, 7);
    EXPECT_FALSE(r.skip(0));
    uint16_t t = 5;
    EXPECT_FALSE(r.trailing(t));
    EXPECT_EQ(t, 5);
    EXPECT_FALSE(r.ok());
}

// trailing() answers false without failing the reader when the body has ended or holds too few
// bytes for the field; in that case extra keeps 0.
TEST(BodyReader, TrailingFieldsLeftOutStayUnknown) {
    struct Case {
        const char* name;
        Bytes body;  // U16 known field, then what a sender put behind it
        bool present;
        uint64_t value;
    } cases[] = {
        {"older sender: body ends", {1, 0}, false, 0},
        {"field cut short", {1, 0, 9, 9, 9}, false, 0},
        {"newer sender", {1, 0, 8, 0, 0, 0, 0, 0, 0, 0}, true, 8},
        {"even newer sender: more behind", {1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 'x'}, true, 8},
    };
    for (const Case& c : cases) {
        BodyReader r(c.body.data(), c.body.size());
        uint16_t known = 0;
        uint64_t extra = 0;
        ASSERT_TRUE(r.read(known)) << c.name;
        EXPECT_EQ(r.trailing(extra), c.present) << c.name;
        EXPECT_EQ(extra, c.value) << c.name;
        EXPECT_TRUE(r.ok()) << c.name;
    }
    // A one-byte bool read as a trailing field. A second trailing call then finds the body ended,
    // and ok() stays true.
    const Bytes flag = {1};
    BodyReader r(flag.data(), flag.size());
    bool given = false;
    EXPECT_TRUE(r.trailing(given));
    EXPECT_TRUE(given);
    EXPECT_FALSE(r.trailing(given));  // and nothing after it
    EXPECT_TRUE(r.ok());
}

// The reader starts where the body starts, even though the packet's own read position had moved,
// and it leaves that position unchanged. decRef drops the reference taken by new.
TEST(BodyReader, APacketIsReadFromItsBodyStartAndKeepsItsPosition) {
    Packet* p = new Packet(7, 6004, 16);
    p->writeUInt(0xabcd);
    p->writeString("nick");
    p->readUInt();  // a script read on the packet before: the reader does not follow it
    const int rpos = p->getRpos();
    BodyReader r(p);
    uint32_t v = 0;
    std::string s;
    ASSERT_TRUE(r.read(v) && r.str(s));
    EXPECT_EQ(v, 0xabcdu);
    EXPECT_EQ(s, "nick");
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(p->getRpos(), rpos);
    p->decRef();
}

// The expected lines give offsets within the whole packet, with the body at 33. So p, holding one
// byte, has size 34, and has(2) lacks 2 bytes at 33. e holds two four-byte ints, so its size is
// 41, and its length of 100 exceeds the 4 bytes behind it.
TEST(BodyReader, OnlyALoggedReaderWritesItsFirstFailure) {
    LogTestDir dir;
    log_service::instance()->init(WARN, dir.file("reader"), 0, 0, 0);
    Packet* p = new Packet(42, 6008, 4);
    p->writeByte(1);
    {
        BodyReader quiet(p, BodyReader::QUIET, "QUIET_MESSAGE");
        uint64_t v = 0;
        EXPECT_FALSE(quiet.read(v));
    }
    {
        BodyReader logged(p, BodyReader::LOGGED, "B2M_LOGOUT");
        EXPECT_FALSE(logged.has(2));
        uint64_t v = 0;
        EXPECT_FALSE(logged.read(v));  // the same reader again: no second line
    }
    {
        Packet* t = new Packet(43, 6007, 4);
        t->writeByte(9);
        BodyReader logged(t, BodyReader::LOGGED, "B2M_RECONNECT");
        std::string s;
        EXPECT_FALSE(logged.str(s));
        t->decRef();
    }
    {
        Packet* e = new Packet(44, 6004, 8);
        e->writeInt(100);  // an embedded block that says more than the body holds
        e->writeInt(0);
        BodyReader logged(e, BodyReader::LOGGED, "B2M_CHARACTER_LOGIN");
        const uint8_t* data = nullptr;
        size_t n = 0;
        EXPECT_FALSE(logged.embedded(data, n));
        e->decRef();
    }
    // Flushes the log so the file can be read back at once.
    log_service::instance()->forceToFile();
    const std::string log = LogTestDir::read(dir.file("reader.1"));
    EXPECT_EQ(log.find("QUIET_MESSAGE"), std::string::npos);
    EXPECT_NE(log.find("B2M_LOGOUT: body too short, opcode=6008, size=34, need 2 more bytes at 33, packid=42"),
              std::string::npos)
        << log;
    // A search that starts past the first B2M_LOGOUT finds no other: the second failed read of
    // that reader wrote no line.
    EXPECT_EQ(log.find("B2M_LOGOUT", log.find("B2M_LOGOUT") + 1), std::string::npos) << log;
    EXPECT_NE(log.find("B2M_RECONNECT: malformed text field, opcode=6007, size=34, at 33, packid=43"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("B2M_CHARACTER_LOGIN: bad embedded data length, opcode=6004, size=41, at 33, packid=44"),
              std::string::npos)
        << log;
    p->decRef();
}

// The quiet reader harbor had before, on its own cases.
TEST(BodyReader, ReadsStopQuietlyAtTheEnd) {
    // The last byte 0x80 starts a varint with no end, so the second str fails, and read(big) then
    // fails as well.
    const uint8_t bytes[] = {1, 0, 0, 0, 3, 'a', 'b', 'c', 0x80};
    BodyReader in(bytes, sizeof(bytes));
    uint32_t v = 0;
    std::string s;
    ASSERT_TRUE(in.read(v));
    EXPECT_EQ(v, 1u);
    ASSERT_TRUE(in.str(s, 16));
    EXPECT_EQ(s, "abc");
    EXPECT_FALSE(in.str(s, 16));  // a varint that never ends
    uint64_t big = 0;
    EXPECT_FALSE(in.read(big));
    const uint8_t longer[] = {5, 'a', 'b'};
    // Each case gets its own reader over the same bytes, since a reader that has already failed
    // would fail any call whatever the cap.
    BodyReader shortStr(longer, sizeof(longer));
    EXPECT_FALSE(shortStr.str(s, 16));  // the length says more than there is
    BodyReader capped(longer, sizeof(longer));
    EXPECT_FALSE(capped.str(s, 4));  // above the caller's cap
}

}  // namespace
