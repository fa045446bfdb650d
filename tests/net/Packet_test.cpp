/*
 * Pins down the Packet byte layout and behaviour: header fields at fixed little-endian offsets,
 * read and write positions starting after the 33-byte header, the size field filled only by
 * updateMsgSize, the in-place small-header conversion, the routing prefix, length-prefixed
 * embedded bodies and FastPacket raw copies. Most tests copy the whole storage into a byte vector
 * and compare it with offsets written out by hand, so the header map lives in the expected values.
 * Packets are reference counted and start at one; Owned drops that reference at scope end, and the
 * counting tests check that a packet is deleted exactly once, even when eight threads share it.
 */
#include "net/Packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lauxlib.h"
#include "lua.h"
#include "net/FastPacket.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Copies the whole storage, header included, from contents() for contentSize() bytes, so tests
// compare header and body as one vector.
Bytes Storage(Packet& p) { return Bytes(p.contents(), p.contents() + p.contentSize()); }

// Independent little-endian reader, so a shared offset mistake cannot hide.
uint64_t LE(const Bytes& b, size_t off, size_t width) {
    // Builds the value least significant byte first: bytes 44 33 22 11 at offsets 17..20 give
    // 0x11223344. at() throws on a span past the storage, which gtest reports as a test failure.
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(b.at(off + i)) << (8 * i);
    return v;
}

// Releases a packet at scope end.
struct Owned {
    Packet* p;
    explicit Owned(Packet* q) : p(q) {}
    // Drops the one reference the test holds; a null pointer is skipped.
    ~Owned() {
        if (p) p->decRef();
    }
    Packet* operator->() { return p; }
};

// Counts CountedPacket destructions; the concurrency test resets it each trial and expects exactly
// one.
std::atomic<int> g_deleted{0};
struct CountedPacket : public Packet {
    explicit CountedPacket(uint32_t id) : Packet(id) {}
    ~CountedPacket() override { g_deleted.fetch_add(1); }
};

}  // namespace

// Every constructor form must leave an all-zero header except the opcode at 4-5, the Lua opcode at
// 6-7 and the id at 17-20, with both positions at the header end, an empty body and one reference.
TEST(Packet, NewPacketHeaderAndPositions) {
    struct Case {
        const char* name;
        std::function<Packet*()> make;
        uint16_t opcode;
        uint16_t luaOpcode;
    } cases[] = {
        {"id", [] { return new Packet(0x11223344u); }, 0, 0},
        {"id reserve", [] { return new Packet(0x11223344u, size_t(100)); }, 0, 0},
        {"id opcode reserve", [] { return new Packet(0x11223344u, uint16_t(7), size_t(0)); }, 7, 0},
        {"id opcode lua reserve", [] { return new Packet(0x11223344u, uint16_t(7), uint16_t(1500), size_t(8)); }, 7, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owned p(c.make());
        // For the last row, Lua opcode 1500 is 0x05DC, so byte 6 is 0xDC and byte 7 is 0x05.
        Bytes expected(HEADER_SIZE, 0);
        expected[4] = c.opcode & 0xFF;
        expected[5] = c.opcode >> 8;
        expected[6] = c.luaOpcode & 0xFF;
        expected[7] = c.luaOpcode >> 8;
        expected[17] = 0x44;
        expected[18] = 0x33;
        expected[19] = 0x22;
        expected[20] = 0x11;
        EXPECT_EQ(expected, Storage(*p.p));
        EXPECT_EQ(HEADER_SIZE, p->getRpos());
        EXPECT_EQ(HEADER_SIZE, p->getWpos());
        EXPECT_EQ(0u, p->dataSize());
        EXPECT_EQ(1u, p->getRefCounts());
        EXPECT_FALSE(p->isFastPack());
        EXPECT_FALSE(p->isPBC());
    }
}

TEST(Packet, HeaderAccessorsAtTheirOffsets) {
    struct Case {
        const char* name;
        std::function<void(Packet&)> set;
        size_t offset;
        size_t width;
        uint64_t value;
        std::function<uint64_t(Packet&)> get;
    } cases[] = {
        {"opcode", [](Packet& p) { p.setOpCode(0xA1B2); }, 4, 2, 0xA1B2, [](Packet& p) { return p.getOpCode(); }},
        {"lua opcode", [](Packet& p) { p.setLuaOpCode(0xC3D4); }, 6, 2, 0xC3D4,
         [](Packet& p) { return p.getLuaOpCode(); }},
        {"encode", [](Packet& p) { p.setEncodeType(ENCODE_TYPE_PB); }, 8, 1, 2,
         [](Packet& p) { return p.getEncodeTypeByte(); }},
        {"uid", [](Packet& p) { p.setUid(0x0102030405060708ull); }, 9, 8, 0x0102030405060708ull,
         [](Packet& p) { return p.getUid(); }},
        {"cid/pid", [](Packet& p) { p.setUid(0x0102030405060708ull); }, 9, 4, 0x05060708,
         [](Packet& p) { return p.getCid() == p.getPid() ? p.getCid() : 0; }},
        {"aid", [](Packet& p) { p.setAid(0xDEADBEEF); }, 13, 4, 0xDEADBEEF, [](Packet& p) { return p.getAid(); }},
        {"packet id", [](Packet& p) { p.setPacketId(0x01020304); }, 17, 4, 0x01020304,
         [](Packet& p) { return p.getPacketId(); }},
        {"proxy type", [](Packet& p) { p.setCookieProxyType(0x0A0B0C0D); }, 21, 4, 0x0A0B0C0D,
         [](Packet& p) { return p.getCookieProxyType(); }},
        {"saved uid", [](Packet& p) { p.setCookieUidSaved(0x0000000300000005ull); }, 25, 8, 0x0000000300000005ull,
         [](Packet& p) { return static_cast<uint64_t>(p.getCookieUidSaved()); }},
        {"saved cid", [](Packet& p) { p.setCookieUidSaved(0x0000000300000005ull); }, 25, 4, 5,
         [](Packet& p) { return p.getCidSaved(); }},
        {"saved aid", [](Packet& p) { p.setCookieUidSaved(0x0000000300000005ull); }, 29, 4, 3,
         [](Packet& p) { return p.getAidSaved(); }},
    };
    // Each row sets one field on a fresh packet, then checks the stored bytes, the getter, and
    // that nothing else in the header moved.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owned p(new Packet(0));
        c.set(*p.p);
        Bytes s = Storage(*p.p);
        EXPECT_EQ(c.value, LE(s, c.offset, c.width));
        // For the cid/pid row the getter returns 0 when getCid and getPid disagree, so both must
        // read the low four bytes of the uid.
        EXPECT_EQ(c.value, c.get(*p.p));
        // Nothing outside the 64-bit cookie the setter wrote changed.
        size_t spanBegin = c.offset, spanEnd = c.offset + c.width;
        // The uid and saved-uid setters write eight bytes, so rows that read only the low half
        // (cid/pid at 9, saved cid at 25) must also allow the high half; saved cid gets span
        // 25..32.
        if (c.offset == 9 || c.offset == 25) spanEnd = c.offset + 8;
        if (c.offset == 13 && c.width == 4 && std::string(c.name) == "cid/pid") spanBegin = 9;
        // Saved aid is the high half of the eight bytes written at 25, so its allowed span also
        // starts at 25.
        if (c.offset == 29) spanBegin = 25;
        for (size_t i = 0; i < HEADER_SIZE; ++i) {
            if (i < spanBegin || i >= spanEnd) {
                EXPECT_EQ(0, s[i]) << "byte " << i;
            }
        }
    }
}

TEST(Packet, SizeGcidClearAndClone) {
    Owned p(new Packet(9, uint16_t(3), uint16_t(4), size_t(16)));
    p->writeInt(1);
    p->writeString("ab");
    // The size field stays zero until updateMsgSize fills it.
    EXPECT_EQ(0u, p->getPacketSize());
    p->updateMsgSize();
    // 33 header bytes, 4 for the int and 3 for the string (a length byte and two characters, as
    // the embedding test's bytes show) give 40.
    EXPECT_EQ(33u + 4 + 3, p->getPacketSize());
    EXPECT_EQ(7u, p->dataSize());
    // Body byte 0 is the low byte of the little-endian int 1.
    EXPECT_EQ(1, p->datas()[0]);

    // The clone has the same bytes but its own single reference. Its read position is back at the
    // header end and its write position at its end, so it can be read from the start.
    Owned c(p->clonePacket());
    EXPECT_EQ(Storage(*p.p), Storage(*c.p));
    EXPECT_EQ(1u, c->getRefCounts());
    EXPECT_EQ(HEADER_SIZE, c->getRpos());
    EXPECT_EQ(static_cast<int>(c->contentSize()), c->getWpos());
    EXPECT_EQ(1, c->readInt());

    // A clone copies a size field of zero as it is; cloning does not compute the size.
    Owned unsized(new Packet(5));
    Owned unsizedClone(unsized->clonePacket());
    EXPECT_EQ(0u, unsizedClone->getPacketSize());

    // The gcid is aid * 2^32 + cid: 3 * 4294967296 + 5 splits into aid 3 and cid 5, and getGcid
    // rebuilds the same double.
    EXPECT_TRUE(p->setGcid(3.0 * 4294967296.0 + 5));
    EXPECT_EQ(3u, p->getAid());
    EXPECT_EQ(5u, p->getCid());
    EXPECT_EQ(3.0 * 4294967296.0 + 5, p->getGcid());
    // NaN, infinity, a negative value and 2^64 (one past the largest 64-bit value) are refused and
    // leave the earlier cid in place.
    for (double bad : {std::nan(""), HUGE_VAL, -1.0, 18446744073709551616.0}) {
        EXPECT_FALSE(p->setGcid(bad)) << bad;
        EXPECT_EQ(5u, p->getCid());
    }

    // Setting PBC first shows that clear(false, false) resets that flag along with the header and
    // the positions.
    p->setOpt(true, false);
    p->clear(false, false);
    EXPECT_EQ(Bytes(HEADER_SIZE, 0), Storage(*p.p));
    EXPECT_EQ(HEADER_SIZE, p->getRpos());
    EXPECT_EQ(HEADER_SIZE, p->getWpos());
    EXPECT_FALSE(p->isPBC());
}

TEST(Packet, ConvertToSmallPacket) {
    struct Case {
        uint16_t opcode;
        uint16_t luaOpcode;
        size_t body;
        uint16_t code;
    } cases[] = {{7, 0, 10, 7}, {0, 1500, 10, 1500}, {7, 1500, 0, 1500}};
    // code is what the small header must carry: the Lua opcode when it is nonzero, else the
    // opcode. Row three has both, and 1500 wins.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Owned p(new Packet(77, c.opcode, c.luaOpcode, c.body));
        p->setEncodeType(ENCODE_TYPE_PB);
        p->setUid(0x0000000900000008ull);
        for (size_t i = 0; i < c.body; ++i) p->writeByte(static_cast<uint8_t>(i + 1));
        p->updateMsgSize();
        // Conversion returns where the small header starts. The header holds its length at 26,
        // which counts the small header plus the body, the code at 30 and the encode byte at 32,
        // all ending just before the body at 33.
        EXPECT_EQ(SMALL_HDR_OFFSET, p->convertToSmallPacket());
        Bytes s = Storage(*p.p);
        EXPECT_EQ(SMALL_HDR_SIZE + c.body, LE(s, 26, 4));
        EXPECT_EQ(c.code, LE(s, 30, 2));
        EXPECT_EQ(ENCODE_TYPE_PB, s[32]);
        // Offsets 0-25 survive.
        EXPECT_EQ(33u + c.body, p->getPacketSize());
        EXPECT_EQ(77u, p->getPacketId());
        EXPECT_EQ(0x0000000900000008ull, p->getUid());
        EXPECT_TRUE(p->isConvertedToSmall());
        // A second conversion changes nothing, even after the opcode moves.
        p->setLuaOpCode(1);
        // Comparing from SMALL_HDR_OFFSET skips the changed Lua opcode bytes and shows that the
        // code at 30 still holds the first conversion's value.
        EXPECT_EQ(SMALL_HDR_OFFSET, p->convertToSmallPacket());
        Bytes after = Storage(*p.p);
        EXPECT_EQ(Bytes(s.begin() + SMALL_HDR_OFFSET, s.end()), Bytes(after.begin() + SMALL_HDR_OFFSET, after.end()));
        // The flag survives clear: a packet is converted once in its life.
        p->clear(false, false);
        EXPECT_TRUE(p->isConvertedToSmall());
    }
}

namespace {
// Lets a test empty the storage the way the byte buffer's clear does before it reports.
struct EmptiablePacket : public Packet {
    // The packet starts with Lua opcode 1500, so a zero read after emptying comes from the missing
    // storage, not from the header.
    EmptiablePacket() : Packet(1, uint16_t(2), uint16_t(1500), size_t(0)) {}
    // Clearing and shrinking the storage leaves no header byte to read.
    void emptyStorage() {
        m_storage.clear();
        m_storage.shrink_to_fit();
    }
};
}  // namespace

TEST(Packet, LuaOpcodeOfAnEmptiedStorageIsZero) {
    EmptiablePacket p;
    p.emptyStorage();
    // With the storage too short to hold the field, getLuaOpCode answers 0.
    EXPECT_EQ(0, p.getLuaOpCode());
    // The traced clear asks for the Lua opcode between emptying and restoring the header.
    p.clear(true, true);
    EXPECT_EQ(Bytes(HEADER_SIZE, 0), Storage(p));
    // clear(true, true) leaves PBC set, whereas clear(false, false) clears it.
    EXPECT_TRUE(p.isPBC());
    p.clear(false, false);
}

TEST(Packet, RoutingPrefix) {
    // 65536 distinct keys, so the over-limit row has data to point at and any misplaced key
    // differs from its neighbour.
    std::vector<uint64_t> keys(65536);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = 0x0102030405060708ull + i;
    struct Case {
        const char* name;
        int8_t toAll;
        const uint64_t* keys;
        size_t count;
        int length;
    } cases[] = {
        {"three keys", 0, keys.data(), 3, 1 + 2 + 24},
        {"one key", 0, keys.data(), 1, 1 + 2 + 8},
        {"no keys", 0, keys.data(), 0, 3},
        {"to all ignores the count", 1, nullptr, 5, 1},
        {"as many keys as a u16 counts", 0, keys.data(), 65535, 1 + 2 + 8 * 65535},
        {"one key more than a u16 counts", 0, keys.data(), 65536, -1},
        {"keys missing", 0, nullptr, 2, -1},
    };
    // The prefix layout must be the same whether or not the packet is PBC.
    for (bool pbc : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pbc ? " pbc" : " raw"));
            Owned p(new Packet(1));
            p->setOpt(pbc, false);
            // The prefix is a flag byte, then, unless the flag is set, a two-byte count and count
            // eight-byte keys. Three keys take 1 + 2 + 24 = 27 bytes, and the result is the new
            // write position, HEADER_SIZE + 27.
            int r = p->makeToClientPackageHead(c.toAll, c.keys, c.count);
            // A count over 65535, or null keys with a nonzero count, gives -1 and writes nothing.
            if (c.length < 0) {
                EXPECT_EQ(-1, r);
                EXPECT_EQ(0u, p->dataSize());
                EXPECT_EQ(HEADER_SIZE, p->getWpos());
                continue;
            }
            EXPECT_EQ(HEADER_SIZE + c.length, r);
            EXPECT_EQ(static_cast<size_t>(c.length), p->dataSize());
            Bytes s = Storage(*p.p);
            EXPECT_EQ(static_cast<uint8_t>(c.toAll), s[33]);
            if (c.toAll == 0) {
                EXPECT_EQ(c.count, LE(s, 34, 2));
                for (size_t i = 0; i < c.count; ++i) {
                    // Stops at the first wrong key, so the 65535-key row reports one failure, not
                    // thousands.
                    if (keys[i] != LE(s, 36 + 8 * i, 8)) {
                        ADD_FAILURE() << "key " << i;
                        break;
                    }
                }
            }
        }
    }
}

// Refused at the body's size cap, a prefix leaves the packet as it was: no flag or count without its keys.
TEST(Packet, RoutingPrefixRefusedAtTheSizeCapLeavesNoByte) {
    const uint64_t keys[] = {5, 6};
    const size_t full = ByteBuffer::MAX_APPEND_STORAGE - 1;  // the largest storage an append may leave
    const struct {
        const char* name;
        int8_t toAll;
        size_t count;
        size_t room;  // bytes free below the cap
        int back;     // the write position moved back over body bytes by this many
    } cases[] = {
        {"no room for the flag", 1, 0, 0, 0},
        {"room for the flag only", 0, 2, 1, 0},
        {"room for the flag and count only", 0, 1, 3, 0},
        {"one byte short of two keys", 0, 2, 1 + 2 + 16 - 1, 0},
        {"over body bytes, the keys past the cap", 0, 2, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Owned p(new Packet(1));
        // The filler leaves the storage exactly room bytes below the largest size an append may
        // leave.
        const std::vector<uint8_t> filler(full - c.room - HEADER_SIZE, 0xab);
        ASSERT_TRUE(p->AppendBuf(filler.data(), filler.size()));
        // Moving the write position back makes the prefix overwrite body bytes first. In the last
        // row 1 + 3 bytes are usable, while two keys need 19.
        p->setWpos(p->getWpos() - c.back);
        const Bytes before = Storage(*p.p);
        EXPECT_EQ(-1, p->makeToClientPackageHead(c.toAll, keys, c.count));
        // Compared with == so that a failure does not print the near-cap buffer; both the bytes
        // and the moved-back write position must stay.
        EXPECT_TRUE(Storage(*p.p) == before);
        EXPECT_EQ(static_cast<int>(before.size()) - c.back, p->getWpos());
    }
}

TEST(Packet, EmbeddedPacketData) {
    for (bool pbc : {false, true}) {
        SCOPED_TRACE(pbc);
        Owned inner(new Packet(1));
        inner->writeString("hello");
        Owned outer(new Packet(2));
        outer->setOpt(pbc, false);
        Owned empty(new Packet(3));
        // An empty body is refused and writes no length.
        EXPECT_FALSE(outer->appendPacketData(empty.p));
        EXPECT_EQ(0u, outer->dataSize());
        EXPECT_TRUE(outer->appendPacketData(inner.p));

        Owned target(new Packet(4));
        // readPacketData answers the embedded length and copies that many bytes into the target's
        // body. It leaves the outer read position at the end of its contents.
        EXPECT_EQ(static_cast<int>(inner->dataSize()), outer->readPacketData(target.p));
        EXPECT_EQ(Bytes(inner->datas(), inner->datas() + inner->dataSize()),
                  Bytes(target->datas(), target->datas() + inner->dataSize()));
        EXPECT_EQ(static_cast<int>(outer->contentSize()), outer->getRpos());
        // The body ends here: no data, quietly.
        EXPECT_EQ(0, outer->readPacketData(target.p));
    }
    // Lengths outside 0..unread are refused and the read position restored.
    for (int32_t n : {-1, 5, INT32_MAX}) {
        SCOPED_TRACE(n);
        Owned p(new Packet(1));
        p->writeInt(n);
        p->writeByte(1);
        p->writeByte(2);
        Owned target(new Packet(2));
        // -1 is negative, and 5 and INT32_MAX exceed the two bytes that follow, so nothing is
        // copied and the target keeps only its header.
        EXPECT_EQ(-1, p->readPacketData(target.p));
        EXPECT_EQ(HEADER_SIZE, p->getRpos());
        EXPECT_EQ(static_cast<size_t>(HEADER_SIZE), target->contentSize());
    }
    // A packet that embeds its own body copies the body as it was before the length went in.
    Owned self(new Packet(1));
    self->writeString("ab");
    ASSERT_TRUE(self->appendPacketData(self.p));
    // The body was {2, 'a', 'b'}. The length 3 goes in little-endian, then the three bytes as they
    // were before the length was written.
    EXPECT_EQ(Bytes({2, 'a', 'b', 3, 0, 0, 0, 2, 'a', 'b'}), Bytes(self->datas(), self->datas() + self->dataSize()));
    // Zero is "none".
    Owned z(new Packet(1));
    z->writeInt(0);
    Owned t(new Packet(2));
    // A zero length reads as 0 and copies nothing.
    EXPECT_EQ(0, z->readPacketData(t.p));
    EXPECT_EQ(static_cast<size_t>(HEADER_SIZE), t->contentSize());
}

TEST(Packet, FastPacketRawAppend) {
    // FastPacket(16) has no raw buffer until something is written, and it reports Lua opcode 0.
    FastPacket fp(16);
    EXPECT_TRUE(fp.isFastPack());
    EXPECT_EQ(nullptr, fp.rawBuffer());
    EXPECT_EQ(0, fp.getLuaOpCode());
    fp.writeUInt(11);
    fp.writeUShort(1500);
    EXPECT_EQ(0, fp.getLuaOpCode());  // 6 bytes: no whole small header yet
    fp.writeByte(ENCODE_TYPE_PB);
    fp.writeInt(42);
    // After 4 size bytes, 2 code bytes and the encode byte the small header is whole, so code 1500
    // is read from it. The int then brings the total to 11 bytes.
    EXPECT_EQ(1500, fp.getLuaOpCode());

    Owned p(new Packet(1));
    // writeFastPacketRaw copies the raw bytes, small header included, into the body.
    EXPECT_TRUE(p->writeFastPacketRaw(&fp));
    EXPECT_EQ(Bytes(fp.rawBuffer(), fp.rawBuffer() + fp.size()), Bytes(p->datas(), p->datas() + p->dataSize()));
    fp.clear(false, false);
    EXPECT_EQ(0u, fp.size());
    // Appending a cleared FastPacket succeeds and adds nothing, so the body stays at 11 bytes.
    EXPECT_TRUE(p->writeFastPacketRaw(&fp));
    EXPECT_EQ(11u, p->dataSize());
}

TEST(Packet, ConcurrentReferencesEndInExactlyOneDeletion) {
    const int kThreads = 8;
    const int kRounds = 20000;
    for (int trial = 0; trial < 5; ++trial) {
        g_deleted = 0;
        Packet* p = new CountedPacket(1);
        // One reference per thread is added before any thread starts, so the count cannot reach
        // zero while a thread still loops.
        p->incRefN(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([p] {
                for (int i = 0; i < kRounds; ++i) {
                    p->incRef();
                    p->decRef();
                }
                p->decRef();  // this thread's own reference
            });
        }
        // From here the count can reach zero on whichever thread drops last, the creator or a
        // worker; five trials give that race more chances.
        p->decRef();  // the creator's reference
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(1, g_deleted.load());
    }
}

TEST(Packet, ReferenceCountLimits) {
    Owned p(new Packet(1));
    // incRefN(0) leaves the count at 1 and incRefN(3) makes it 4; three decRefs then return it to
    // the 1 that Owned releases.
    p->incRefN(0);
    EXPECT_EQ(1u, p->getRefCounts());
    p->incRefN(3);
    EXPECT_EQ(4u, p->getRefCounts());
    for (int i = 0; i < 3; ++i) p->decRef();
    // MY_ASSERT stops the process.
    EXPECT_DEATH(p->incRefN(1000000), "");
}

TEST(Packet, LivePacketReportEveryElevenMore) {
    std::vector<Packet*> live;
    // Live packets are those created minus those deleted. Other tests may have left some, so the
    // counts start from the current value.
    uint64_t startLive = Packet::ms_new_count - Packet::ms_del_count;
    uint64_t reported = Packet::getMaxUndeletedReported();
    for (int i = 0; i < 40; ++i) {
        live.push_back(new Packet(i));
        uint64_t now = startLive + live.size();
        // The reported maximum moves only when the live count exceeds it by more than 10: with 100
        // reported, 101 to 110 leave it alone and 111 becomes the new value.
        if (now > reported + 10) reported = now;
        EXPECT_EQ(reported, Packet::getMaxUndeletedReported()) << now;
    }
    for (Packet* p : live) p->decRef();
    // Dropping each packet's only reference deletes it, which brings the live count back to where
    // it started.
    EXPECT_EQ(startLive, Packet::ms_new_count - Packet::ms_del_count);
}

namespace {
// Runs under lua_cpcall with the packet as light userdata. readInt on the empty body fails and,
// with the state attached, raises a Lua error. If it does not raise, the callback raises its own
// message, so the message check fails.
int ReadPacketInScriptCall(lua_State* L) {
    Packet* p = static_cast<Packet*>(lua_touserdata(L, 1));
    p->SetLuaState(L);
    p->readInt();
    p->SetLuaState(nullptr);
    lua_pushstring(L, "not raised");
    return lua_error(L);
}
}  // namespace

TEST(Packet, ReadFailureNamesTheLuaOpcodeInTheScriptError) {
    lua_State* L = luaL_newstate();
    Owned p(new Packet(1, uint16_t(0), uint16_t(1500), size_t(0)));
    // A nonzero result means an error reached lua_cpcall, and its message is on top of the stack.
    ASSERT_NE(0, lua_cpcall(L, ReadPacketInScriptCall, p.p));
    std::string msg = lua_tostring(L, -1);
    // The message must begin with the read that failed and the Lua opcode 1500 given at
    // construction.
    EXPECT_EQ(0u, msg.find("readInt error,luaopCode:1500(")) << msg;
    lua_close(L);
    // The error skipped the callback's own SetLuaState(nullptr), so the packet is detached here.
    p->SetLuaState(nullptr);
}
